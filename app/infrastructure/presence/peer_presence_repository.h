#pragma once

// Announcing this device, discovering nearby ones, offers and Quick Texts.
#include "core/subscription.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QList>
#include <QString>

namespace wendro::peer_transfer {

// Every failure is a core::PlatformException; an engine failure carries "retryable",
// "tokenConsumed" and "offerRejected" in its details.
class PeerPresenceRepository {
public:
    virtual ~PeerPresenceRepository() = default;

    virtual QCoro::Task<void> startPresence(QString deviceName, PeerPlatform platform, bool receiveEnabled) = 0;
    virtual QCoro::Task<void> stopPresence() = 0;
    virtual QCoro::Task<void> startBrowsing() = 0;
    virtual QCoro::Task<void> stopBrowsing() = 0;
    virtual QCoro::Task<void> setReceiveEnabled(bool enabled) = 0;

    // Each call gives a new subscription; its work starts at once and ends when the listener
    // cancels or drops it (a cancelled listener is never subscribed to a later presence
    // engine). Items of a stopped presence engine never arrive; after a new start the same
    // stream continues with the new engine's items; a failure of the running engine's stream
    // ends it with a core::PlatformException, a stopped engine's failure is dropped; after
    // dispose it ends; called after dispose it fails with "disposed".
    virtual core::Subscription<QList<NearbyPeer>> watchNearbyPeers() = 0;
    virtual core::Subscription<QList<IncomingTransferOffer>> watchIncomingOffers() = 0;
    virtual core::Subscription<IncomingQuickText> watchIncomingQuickTexts() = 0;

    virtual QCoro::Task<TransferCapability> sendOffer(TransferFile file, NearbyPeer peer) = 0;
    virtual QCoro::Task<void> cancelOutgoingOffer() = 0;
    virtual QCoro::Task<TransferCapability> acceptOffer(ReceiveDestination destination, QString offerId) = 0;
    virtual QCoro::Task<void> rejectOffer(QString offerId) = 0;
    virtual QCoro::Task<void> sendQuickText(NearbyPeer peer, QString text) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace wendro::peer_transfer
