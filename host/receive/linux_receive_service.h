#pragma once

#include "host/platform/platform_receive_service.h"
#include "host/platform/receive_service_host.h"
#include "host/receive/receive_partials.h"
#include "host/receive/receive_queue.h"
#include "host/receive/receive_request.h"
#include "host/receive/receive_service.h"

#include <exception>
#include <memory>
#include <variant>

namespace wendro::host {

// The platform's receive side: the receive operations of performOperation over a
// ReceiveService whose receive folders are the platform's destination handles, and the default
// receive folder kept in the host settings as its canonical path and the name it had when picked.
// Each receive call is read into its typed request once, as it is taken (receive_request.h).
//
// The receive tables and everything below the receive folders belong to one serial worker (the
// receive queue): each receive call reads what it needs of the platform's tables and settings on
// the main thread, is queued with it, and is answered on the main thread once done, in the
// order of the calls. The destinations, the picker and the settings stay on the main thread.
class LinuxReceiveService final : public PlatformReceiveService {
public:
    static constexpr auto kBookmarkKey = "DEFAULT_DESTINATION_BOOKMARK";
    static constexpr auto kNameKey = "DEFAULT_DESTINATION_NAME";

    explicit LinuxReceiveService(ReceiveServiceHost &platform,
                                 std::shared_ptr<ReceiveFileSystem> fileSystem = std::make_shared<PosixReceiveFileSystem>());

    std::optional<channel::ChannelMap> loadDefaultDestination() override;
    void pickDestinationDirectory(channel::MethodResult result) override;
    void clearDefaultDestination() override;

    // Every receive call (ReceiveRequests::call): the receive kinds of performOperation,
    // releaseDestination, and the method discardStalePartialReceives.
    bool answersLater(const QString &name, const channel::ChannelMap &arguments, channel::MethodResult &result) override;
    channel::MethodResult afterQueued(channel::MethodResult result) override;

    // Lets go of the destination's receives without deleting anything: a finished folder is
    // committed, and unfinished data stays on disk for a resume.
    void cleanUpReceivesOfDestination(const QString &destinationToken) override;
    void discardPartialReceive(const QString &transferId, bool deletePartial) override;
    // Both wait: the first for everything queued before it, then each for its own step.
    void preserveFolderReceivesOnClose() override;
    void dropReceiveHandlesOnClose() override;

    // For inspection on the main thread, between calls that have been answered.
    const ReceiveService &receives() const { return _receives; }

private:
    channel::ChannelMap destinationResponse(const QString &displayName, const QString &token) const;
    void persistDefaultDestination(const QString &bookmark, const QString &displayName);
    void clearPersistedDefaultDestination();
    void completePick(std::optional<QString> picked, channel::MethodResult &result);
    std::optional<QString> receiveFolderOf(const QString &destinationToken) const;

    // The step the worker runs for one call, made on the main thread.
    using Work = std::function<channel::ChannelMap()>;
    // Queues `work` and answers `result` with its map (or its failure) once it has run; a
    // refusal is logged with the kind first. With `prepare`, `work` is made on the main thread
    // first, within the refusal log, and what it throws is answered in turn as well.
    void queue(const char *kind, channel::MethodResult &result, const std::function<Work()> &prepare);
    // `failure` answered in turn, after everything queued before it.
    void answerInTurn(channel::MethodResult &result, std::exception_ptr failure);
    // Takes one call's request: queues its work, or answers it in turn.
    void take(const char *kind, const ReceiveRequest &request, channel::MethodResult &result);
    // The worker's step for each queued request; prepare and begin read the platform's tables
    // and record where partial data will lie, on the main thread, first.
    Work work(const PrepareReceiveRequest &request);
    Work work(const CommitReceiveRequest &request);
    Work work(const CleanupReceiveRequest &request);
    Work work(const BeginReceiveFolderRequest &request);
    Work work(const FinishReceiveFolderRequest &request);
    Work work(const CleanupReceiveFolderRequest &request);
    Work work(const CompleteReceiveFolderRequest &request);
    void releaseDestination(const ReleaseDestinationRequest &request, channel::MethodResult &result);
    void discardStale(const DiscardStalePartialReceivesRequest &request, channel::MethodResult &result);

    // What the main thread read for the call the worker runs: the receive folder of its
    // destination token, and the commit token made for it. Worker only.
    struct Resolved {
        QString destinationToken;
        std::optional<QString> receiveFolder;
        std::variant<QString, std::exception_ptr> commitToken;
    };

    ReceiveServiceHost &_platform;
    Resolved _resolved;
    ReceiveService _receives;
    ReceivePartials _partials;
    // Last, so that it goes first: no work runs once the objects it uses are gone.
    std::shared_ptr<ReceiveQueue> _queue;
};

} // namespace wendro::host
