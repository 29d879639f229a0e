#pragma once

#include "host/platform/linux_transfer_platform.h"
#include "host/platform/platform_receive_service.h"
#include "host/receive/receive_partials.h"
#include "host/receive/receive_service.h"

#include <memory>

namespace wendro::host {

// The platform's receive side: the receive operations of performOperation over a
// ReceiveService whose receive folders are the platform's destination handles, and the default
// receive folder kept in the host settings as its canonical path and the name it had when picked.
class LinuxReceiveService final : public PlatformReceiveService {
public:
    static constexpr auto kBookmarkKey = "DEFAULT_DESTINATION_BOOKMARK";
    static constexpr auto kNameKey = "DEFAULT_DESTINATION_NAME";

    explicit LinuxReceiveService(LinuxTransferPlatform &platform,
                                 std::shared_ptr<ReceiveFileSystem> fileSystem = std::make_shared<PosixReceiveFileSystem>());

    std::optional<channel::ChannelMap> loadDefaultDestination() override;
    void pickDestinationDirectory(channel::MethodResult result) override;
    void clearDefaultDestination() override;

    channel::ChannelMap prepareReceive(const channel::ChannelMap &arguments) override;
    channel::ChannelMap commitReceive(const channel::ChannelMap &arguments) override;
    channel::ChannelMap cleanupReceive(const QString &commitToken, bool preservePartial) override;
    channel::ChannelMap beginReceiveFolder(const channel::ChannelMap &arguments) override;
    channel::ChannelMap finishReceiveFolder(const channel::ChannelMap &arguments) override;
    channel::ChannelMap cleanupReceiveFolder(const QString &destinationToken, bool preservePartial) override;
    channel::ChannelMap completeReceiveFolder(const QString &destinationToken) override;

    // Lets go of the destination's receives without deleting anything: a finished folder is
    // committed, and unfinished data stays on disk for a resume.
    void cleanUpReceivesOfDestination(const QString &destinationToken) override;
    void discardPartialReceive(const QString &transferId, bool deletePartial) override;
    channel::ChannelMap discardStalePartialReceives(const channel::ChannelMap &arguments) override;
    void preserveFolderReceivesOnClose() override;
    void dropReceiveHandlesOnClose() override;

    const ReceiveService &receives() const { return _receives; }

private:
    channel::ChannelMap destinationResponse(const QString &displayName, const QString &token) const;
    void persistDefaultDestination(const QString &bookmark, const QString &displayName);
    void clearPersistedDefaultDestination();
    void completePick(std::optional<QString> picked, channel::MethodResult &result);
    std::optional<QString> receiveFolderOf(const QString &destinationToken) const;

    LinuxTransferPlatform &_platform;
    ReceiveService _receives;
    ReceivePartials _partials;
};

} // namespace wendro::host
