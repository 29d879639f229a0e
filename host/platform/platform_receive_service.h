#pragma once

// Where the receive operations and the receive-destination methods plug into the platform.
// The platform owns the source and destination tables (PlatformTables); a receive service owns
// the receives in progress (commit tokens, folder receives) and the default destination. The
// platform calls it for the rows of its method and operation tables listed below, and during
// close. Every method runs on the main thread; a failure is thrown as StablePlatformError (any
// other exception is answered as "internal" with its description).
#include "channel/channel_value.h"
#include "channel/method_channel.h"

#include <QString>

#include <optional>

namespace wendro::host {

class PlatformReceiveService {
public:
    virtual ~PlatformReceiveService() = default;

    // Channel methods of wend.transfer/platform.
    // The destination map, or none (answered as null) when no usable default exists.
    virtual std::optional<channel::ChannelMap> loadDefaultDestination() = 0;
    // Answers by itself later: a destination map, nothing when cancelled, or a channel error.
    // Uses the platform's picker slot (beginPicker / setFilePickerOpen) and presenter.
    virtual void pickDestinationDirectory(channel::MethodResult result) = 0;
    // Forgets the default and releases its tokens with LinuxTransferPlatform::releaseDestination.
    virtual void clearDefaultDestination() = 0;

    // Operation kinds of performOperation. The "whole map" kinds get the argument map; the
    // others get the keys the dispatcher has read.
    virtual channel::ChannelMap prepareReceive(const channel::ChannelMap &arguments) = 0;
    virtual channel::ChannelMap commitReceive(const channel::ChannelMap &arguments) = 0;
    virtual channel::ChannelMap cleanupReceive(const QString &commitToken, bool preservePartial) = 0;
    virtual channel::ChannelMap beginReceiveFolder(const channel::ChannelMap &arguments) = 0;
    virtual channel::ChannelMap finishReceiveFolder(const channel::ChannelMap &arguments) = 0;
    virtual channel::ChannelMap cleanupReceiveFolder(const QString &destinationToken, bool preservePartial) = 0;
    virtual channel::ChannelMap completeReceiveFolder(const QString &destinationToken) = 0;

    // The first two steps of releasing a destination: clean up its folder receive, then every
    // file receive prepared under it, without keeping partial data. An error ends the release
    // and the destination stays registered.
    virtual void cleanUpReceivesOfDestination(const QString &destinationToken) = 0;

    // The end of a resumable transfer (discardResumableTransfer, after the source record):
    // with deletePartial the partial data its receive left in the receive folder is removed;
    // what the host recorded about that receive goes either way. Never fails.
    virtual void discardPartialReceive(const QString &transferId, bool deletePartial) = 0;
    // Channel method discardStalePartialReceives: the partial data of every receive whose
    // transfer id is not in "keepTransferIds" is removed from the default receive folder and
    // from every folder a receive was recorded in.
    virtual channel::ChannelMap discardStalePartialReceives(const channel::ChannelMap &arguments) = 0;

    // While the platform closes: every folder receive cleaned up with preservePartial true
    // (errors ignored), so that a later run can resume it.
    virtual void preserveFolderReceivesOnClose() = 0;
    // While the platform closes, after the folder receives: every file receive handle dropped;
    // temporary files stay on disk.
    virtual void dropReceiveHandlesOnClose() = 0;
};

} // namespace wendro::host
