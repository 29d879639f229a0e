#pragma once

// A presence repository that does nothing: every call succeeds at once and every stream is
// empty. The base of the tests' presence fakes, which override only what their tests follow.
#include "infrastructure/presence/peer_presence_repository.h"

namespace wendro::test {

class QuietPeerPresenceRepository : public peer_transfer::PeerPresenceRepository {
public:
    QCoro::Task<void> startPresence(QString, peer_transfer::PeerPlatform, bool) override { co_return; }
    QCoro::Task<void> stopPresence() override { co_return; }
    QCoro::Task<void> startBrowsing() override { co_return; }
    QCoro::Task<void> stopBrowsing() override { co_return; }
    QCoro::Task<void> setReceiveEnabled(bool) override { co_return; }
    core::Subscription<QList<peer_transfer::NearbyPeer>> watchNearbyPeers() override { return {}; }
    core::Subscription<QList<peer_transfer::IncomingTransferOffer>> watchIncomingOffers() override { return {}; }
    core::Subscription<peer_transfer::IncomingQuickText> watchIncomingQuickTexts() override { return {}; }
    QCoro::Task<peer_transfer::TransferCapability> sendOffer(peer_transfer::TransferFile, peer_transfer::NearbyPeer) override
    {
        co_return {};
    }
    QCoro::Task<void> cancelOutgoingOffer() override { co_return; }
    QCoro::Task<peer_transfer::TransferCapability> acceptOffer(peer_transfer::ReceiveDestination, QString) override
    {
        co_return {};
    }
    QCoro::Task<void> rejectOffer(QString) override { co_return; }
    QCoro::Task<void> sendQuickText(peer_transfer::NearbyPeer, QString) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

} // namespace wendro::test
