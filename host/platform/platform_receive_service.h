#pragma once

// Where the receive operations and the receive-destination methods plug into the platform.
// The platform owns the source and destination handles; a receive service owns the receives in
// progress (commit tokens, folder receives) and the default destination, and reaches the
// platform through ReceiveServiceHost (receive_service_host.h). The platform calls it for the
// rows of its method and operation tables listed below, and during close. Every method is called
// on the main thread; a failure is thrown as StablePlatformError (any other exception is
// answered as "internal" with its description). The receive calls themselves the service takes
// whole and answers later, once its own worker has done the work (answersLater).
#include "channel/channel_value.h"
#include "channel/method_channel.h"
#include "host/platform/stable_platform_error.h"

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
    // Uses the platform's panel slot (ReceiveServiceHost::filePanels).
    virtual void pickDestinationDirectory(channel::MethodResult result) = 0;
    // Forgets the default and releases its tokens with DestinationHandles::release.
    virtual void clearDefaultDestination() = 0;

    // Takes the call `name` when it is one of the service's: a receive kind of performOperation
    // (releaseDestination among them) or the method discardStalePartialReceives, with its
    // arguments. Gives true when it took the call; it then answers `result` itself, in the order
    // of the calls it took, once its work is done. False leaves the call to the platform.
    virtual bool answersLater(const QString &name, const channel::ChannelMap &arguments, channel::MethodResult &result) = 0;
    // `result` with its answer held back until every receive step queued before the answer is
    // done, so that an answer never overtakes the work it reports.
    virtual channel::MethodResult afterQueued(channel::MethodResult result) { return result; }

    // The first two steps of releasing a destination: clean up its folder receive, then every
    // file receive prepared under it, without keeping partial data. An error ends the release
    // and the destination stays registered.
    virtual void cleanUpReceivesOfDestination(const QString &destinationToken) = 0;

    // The end of a resumable transfer (discardResumableTransfer, after the source record):
    // with deletePartial the partial data its receive left in the receive folder is removed;
    // what the host recorded about that receive goes either way. Never fails.
    virtual void discardPartialReceive(const QString &transferId, bool deletePartial) = 0;
    // While the platform closes: every folder receive cleaned up with preservePartial true
    // (errors ignored), so that a later run can resume it.
    virtual void preserveFolderReceivesOnClose() = 0;
    // While the platform closes, after the folder receives: every file receive handle dropped;
    // temporary files stay on disk.
    virtual void dropReceiveHandlesOnClose() = 0;
};

} // namespace wendro::host
