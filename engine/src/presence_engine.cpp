#include "presence_engine.h"

namespace wend {

struct PresenceEngine::Impl {
    SinkSet peers;
    SinkSet offers;
    SinkSet quickTexts;
    Opt<Callback> callback;
    bool disposed = false;
};

PresenceEngine::PresenceEngine(std::uint64_t id, std::uint64_t sessionId)
    : _id(id), _sessionId(sessionId), _impl(std::make_unique<Impl>())
{
}

PresenceEngine::~PresenceEngine() = default;

void PresenceEngine::start(startPresenceArgs args, WendPort reply)
{
    _impl->callback = args.callback;
    Runtime::instance().replySuccess(reply, Unit{});
}

void PresenceEngine::setBrowsing(bool) {}
void PresenceEngine::setReceiveEnabled(bool) {}

void PresenceEngine::watchNearbyPeers(WendPort sink)
{
    _impl->peers.add(sink);
    _impl->peers.publishTo(sink, List<NearbyPeerDto>{});
}

void PresenceEngine::watchIncomingOffers(WendPort sink)
{
    _impl->offers.add(sink);
    _impl->offers.publishTo(sink, List<IncomingTransferOfferDto>{});
}

void PresenceEngine::watchIncomingQuickTexts(WendPort sink)
{
    _impl->quickTexts.add(sink);
}

void PresenceEngine::sendQuickText(sendQuickTextArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::notReady, "not available"));
}

void PresenceEngine::sendOffer(sendOfferArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::notReady, "not available"));
}

void PresenceEngine::acceptOffer(acceptOfferArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::notReady, "not available"));
}

void PresenceEngine::rejectOffer(rejectOfferArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::notReady, "not available"));
}

void PresenceEngine::cancelOutgoingOffer() {}
void PresenceEngine::cancelTransfer() {}

void PresenceEngine::dispose()
{
    if (_impl->disposed)
        return;
    _impl->disposed = true;
    _impl->peers.endAll();
    _impl->offers.endAll();
    _impl->quickTexts.endAll();
    if (_impl->callback)
        Runtime::instance().releaseCallback(_impl->callback->handle);
}

} // namespace wend
