/*
 * Turns calls arriving as a function id and encoded arguments into work on the engine objects.
 * dispatchCall picks the case, queue decodes the arguments on the calling thread and posts the
 * work to the runtime's io context, and there the work finds its object by id in Engines and
 * answers through the reply port. A session holds at most one activity, set by begin and cleared
 * by end, and both tell the session's presences that availability changed. Disposal hangs on that
 * activity: replies and stream ends wait until it has ended or a timer has run out.
 */
#include "engines.h"

#include "identity.h"
#include "presence_engine.h"

#include "transfer_worker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wend {

TransferApiError apiError(StableErrorCode code, std::string message, bool retryable)
{
    TransferApiError error;
    error.code = code;
    error.retryable = retryable;
    // Errors built here say that no token was used up; a caller for whom that is not so has to set
    // the field itself.
    error.tokenConsumed = false;
    error.message = std::move(message);
    return error;
}

void SinkSet::endAll()
{
    for (WendPort port : _ports)
        Runtime::instance().streamEnd(port);
    // With the list cleared, a second call sends nothing, which finishDispose relies on because it
    // can run more than once.
    _ports.clear();
}

// Only asks for the end: the activity is not cleared here, and busy() stays true until end() is
// called for it.
void SessionEngine::cancel()
{
    if (!_activity)
        return;
    // Set before anything is called, so the request is recorded even when the activity has neither
    // a worker nor a cancelOffer yet.
    _activity->cancelRequested = true;
    // A worker takes precedence: once there is one, cancelOffer is no longer called.
    if (_activity->worker)
        _activity->worker->cancel();
    else if (_activity->cancelOffer)
        _activity->cancelOffer();
}

// Replaces whatever activity is set without cancelling it, so busy() has to be false before the
// call.
void SessionEngine::begin(std::shared_ptr<Activity> activity)
{
    _activity = std::move(activity);
    announceAvailability();
}

void SessionEngine::end(const std::shared_ptr<Activity> &activity)
{
    // Compares the object itself, so a late end of an earlier activity cannot clear the one that
    // has since taken its place.
    if (_activity != activity)
        return;
    // Cleared before the announcement, so that busy() is already false when the presences refresh.
    _activity.reset();
    announceAvailability();
    // A dispose() that found the activity running left its replies waiting for this moment.
    if (_disposed)
        finishDispose();
}

void SessionEngine::announceAvailability()
{
    // Presences know their session by id only, so the link is found by going through all of them;
    // several may belong to one session.
    for (auto &[id, presence] : Engines::instance().presences) {
        if (presence->sessionId() == _id)
            presence->refreshAvailability();
    }
}

// Can be called repeatedly. Each non-zero port is queued and answered by the next finishDispose:
// at once when no activity is left, otherwise when the activity ends or the first call's timer
// fires.
void SessionEngine::dispose(WendPort reply)
{
    if (reply)
        _disposeReplies.push_back(reply);
    if (_disposed) {
        if (!_activity)
            finishDispose();
        return;
    }
    // Set before cancel(), so that if cancelling ends the activity within the call, end() already
    // sees the session as disposed. The finishDispose below then finds nothing left to do.
    _disposed = true;
    cancel();
    if (!_activity) {
        finishDispose();
        return;
    }
    // A transfer that does not finish its clean-up in time does not hold up the application.
    auto timer = std::make_shared<boost::asio::steady_timer>(Runtime::instance().io(), std::chrono::seconds(5));
    // The timer holds the session weakly and does not prolong its life. The pointer comes from the
    // map; a session no longer listed there leaves it empty, and the timer then does nothing.
    std::weak_ptr<SessionEngine> weak;
    if (auto it = Engines::instance().sessions.find(_id); it != Engines::instance().sessions.end())
        weak = it->second;
    // The handler captures its own timer, because destroying the timer when dispose() returns
    // would cancel the wait. If the activity ended earlier, finishDispose runs a second time on
    // empty lists.
    timer->async_wait([timer, weak](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec)
            self->finishDispose();
    });
}

void SessionEngine::finishDispose()
{
    // Streams end before the replies go out, so the ends are posted ahead of the answer to
    // dispose.
    _snapshots.endAll();
    for (WendPort port : _disposeReplies)
        Runtime::instance().replySuccess(port, Unit{});
    _disposeReplies.clear();
}

Engines &Engines::instance()
{
    // Never deleted, so no destructor runs at process exit while another thread may still use the
    // objects.
    static auto *engines = new Engines();
    return *engines;
}

std::shared_ptr<SessionEngine> Engines::session(std::uint64_t id) const
{
    auto it = sessions.find(id);
    // A disposed session stays in the map but counts as missing here, so no new work reaches it
    // while it winds down.
    if (it == sessions.end() || it->second->disposed())
        throw ApiFailure(apiError(StableErrorCode::disposed, "no transfer session engine with id " + std::to_string(id)));
    return it->second;
}

std::shared_ptr<PresenceEngine> Engines::presence(std::uint64_t id) const
{
    auto it = presences.find(id);
    if (it == presences.end())
        throw ApiFailure(apiError(StableErrorCode::disposed, "no presence engine with id " + std::to_string(id)));
    return it->second;
}

void Engines::shutdownAll()
{
    // Iterates over a copy, so the loop stays valid even if disposing a presence changes the map,
    // and each object lives until its turn is over.
    auto presenceCopy = presences;
    for (auto &[id, presence] : presenceCopy)
        presence->dispose();
    presences.clear();
    for (auto &[id, session] : sessions)
        session->dispose();
    sessions.clear();
}

namespace {

// Decodes the arguments on the caller's thread, then runs `work` on the engine's thread. A
// request that cannot be decoded is answered at once.
template<typename Args, typename Work>
void queue(WendPort port, const std::uint8_t *data, std::size_t size, bool hasErrorRecord, Work work)
{
    // The decoded arguments must not point into `data`: engine_dispatch frees that buffer as soon
    // as dispatchCall returns, usually before the work has run.
    Args args;
    try {
        args = decodeAll<Args>(data, size);
    } catch (const WireError &e) {
        // Calls whose reply has no error record can report bad arguments only as a panic.
        if (hasErrorRecord)
            Runtime::instance().replyError(port, apiError(StableErrorCode::invalidInput, e.what()));
        else
            Runtime::instance().replyPanic(port, std::string("invalid arguments: ") + e.what());
        return;
    }
    // After shutdown the request is dropped without a reply, as the work would have no loop to run
    // on.
    if (Runtime::instance().isShutDown())
        return;
    boost::asio::post(Runtime::instance().io(), [port, args = std::move(args), work = std::move(work)]() mutable {
        // Failures become replies here, so that they do not escape into the loop running the
        // handler. On success the work itself has to reply, or hand the port to something that
        // will.
        try {
            work(port, std::move(args));
        } catch (const ApiFailure &failure) {
            Runtime::instance().replyError(port, failure.error);
        } catch (const std::exception &e) {
            Runtime::instance().replyPanic(port, e.what());
        }
    });
}

} // namespace

void dispatchCall(std::int32_t functionId, WendPort port, const std::uint8_t *data, std::size_t size)
{
    // The queued lambdas capture these by reference and run after this function may have returned.
    // That works because both names refer to singletons, not to locals.
    auto &rt = Runtime::instance();
    auto &engines = Engines::instance();
    switch (static_cast<FunctionId>(functionId)) {
    case FunctionId::createTransferSessionEngine:
        queue<createTransferSessionEngineArgs>(port, data, size, false, [&engines, &rt](WendPort p, auto) {
            const std::uint64_t id = engines.nextId();
            engines.sessions.emplace(id, std::make_shared<SessionEngine>(id));
            rt.replySuccess(p, U64{id});
        });
        return;
    case FunctionId::createPresenceEngine:
        queue<createPresenceEngineArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            // Throws for a missing or disposed session before an id is taken, so no presence is
            // created for it.
            auto session = engines.session(args.sessionEngine);
            const std::uint64_t id = engines.nextId();
            engines.presences.emplace(id, std::make_shared<PresenceEngine>(id, session->id()));
            rt.replySuccess(p, U64{id});
        });
        return;
    case FunctionId::cancel:
        queue<cancelArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.session(args.sessionEngine)->cancel();
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::dispose:
        queue<disposeArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            // Looks in the map directly, since session() would refuse a session already being
            // disposed and a repeated dispose would then fail instead of waiting for the same end.
            auto it = engines.sessions.find(args.sessionEngine);
            if (it == engines.sessions.end())
                throw ApiFailure(apiError(StableErrorCode::disposed, "no transfer session engine with this id"));
            it->second->dispose(p);
        });
        return;
    case FunctionId::watchSnapshots:
        queue<watchSnapshotsArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            // Two ports are involved: snapshots go to the sink's port, while `p` only learns that
            // the sink was added.
            engines.session(args.sessionEngine)->watch(args.sink.port);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::verifyDeviceIdentity:
        queue<verifyDeviceIdentityArgs>(port, data, size, true, [&rt](WendPort p, auto args) {
            rt.replySuccess(p, Bool{verifyDeviceIdentity(args.publicKey, args.deviceId)});
        });
        return;
    case FunctionId::disposePresence:
        queue<disposePresenceArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            auto presence = engines.presence(args.presenceEngine);
            // Erased before dispose(), so lookups and availability announcements no longer find
            // it; the local pointer keeps it alive until the call is done.
            engines.presences.erase(args.presenceEngine);
            presence->dispose();
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::startPresence:
        queue<startPresenceArgs>(port, data, size, true, [&engines](WendPort p, auto args) {
            // The port is passed along and nothing is answered here: the reply is the presence
            // engine's task. The quick text call and the offer calls that take `p` work the same
            // way.
            engines.presence(args.presenceEngine)->start(std::move(args), p);
        });
        return;
    case FunctionId::startBrowsing:
        queue<startBrowsingArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->setBrowsing(true);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::stopBrowsing:
        queue<stopBrowsingArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->setBrowsing(false);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::setTrustedDevices:
        queue<setTrustedDevicesArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->setTrustedDevices(args.deviceIds);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::setReceiveEnabled:
        queue<setReceiveEnabledArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->setReceiveEnabled(args.enabled);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::watchNearbyPeers:
        queue<watchNearbyPeersArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->watchNearbyPeers(args.sink.port);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::watchIncomingOffers:
        queue<watchIncomingOffersArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->watchIncomingOffers(args.sink.port);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::watchIncomingQuickTexts:
        queue<watchIncomingQuickTextsArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->watchIncomingQuickTexts(args.sink.port);
            rt.replySuccess(p, Unit{});
        });
        return;
    case FunctionId::sendQuickText:
        queue<sendQuickTextArgs>(port, data, size, true, [&engines](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->sendQuickText(std::move(args), p);
        });
        return;
    case FunctionId::sendOffer:
        queue<sendOfferArgs>(port, data, size, true, [&engines](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->sendOffer(std::move(args), p);
        });
        return;
    case FunctionId::acceptOffer:
        queue<acceptOfferArgs>(port, data, size, true, [&engines](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->acceptOffer(std::move(args), p);
        });
        return;
    case FunctionId::rejectOffer:
        queue<rejectOfferArgs>(port, data, size, true, [&engines](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->rejectOffer(std::move(args), p);
        });
        return;
    case FunctionId::cancelOutgoingOffer:
        queue<cancelOutgoingOfferArgs>(port, data, size, true, [&engines, &rt](WendPort p, auto args) {
            engines.presence(args.presenceEngine)->cancelOutgoingOffer();
            rt.replySuccess(p, Unit{});
        });
        return;
    }
    // Reached only for ids without a case, since every case returns.
    rt.replyPanic(port, "unknown function id " + std::to_string(functionId));
}

} // namespace wend
