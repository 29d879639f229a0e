#pragma once

// Presence over the engine's call table: one presence engine at a time, generations that keep
// items and results of a stopped engine out, and engine errors turned into platform errors.
#include "channel/one_shot.h"
#include "core/errors.h"
#include "core/serial_chain.h"
#include "core/task_scope.h"
#include "engine/engine_bridge_api.h"
#include "infrastructure/network_interfaces/lan_network_interface.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/transfer/native_transfer_platform.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

// The host's presence activity (the platform channel's startPresencePlatform/stopPresencePlatform).
class PresenceActivityPlatform {
public:
    virtual ~PresenceActivityPlatform() = default;
    virtual QCoro::Task<void> startPresencePlatform() = 0;
    virtual QCoro::Task<void> stopPresencePlatform() = 0;
};

// The platform error of an engine error: the snake-case code, the engine's message and the
// details "retryable", "tokenConsumed" and "offerRejected".
core::PlatformException platformErrorFromEngine(const engine::TransferApiError &error);


class EnginePeerPresenceRepository : public PeerPresenceRepository {
public:
    static constexpr int kBackgroundFolderMapperThreshold = 512;

    using InterfaceProvider = std::function<QCoro::Task<std::optional<network::LanNetworkInterface>>()>;
    // The transfer-session engine's id; the first reader starts its creation.
    using SessionEngineId = std::function<QCoro::Task<engine::U64>()>;

    // The device ids of the members of the user's device groups.
    using GroupDevices = std::function<QCoro::Task<QStringList>()>;

    // The engine keeps places for the devices this one has exchanged with: every start hands
    // it the trust store's accepted devices and, when `groupDevices` is given, the members of
    // the device groups.
    EnginePeerPresenceRepository(InterfaceProvider preferredInterface, std::shared_ptr<NativeTransferPlatform> platform,
                                 std::shared_ptr<PresenceActivityPlatform> activity, SessionEngineId sessionEngine,
                                 std::shared_ptr<PeerTrustStore> trustStore, engine::EngineBridgeApi &api,
                                 GroupDevices groupDevices = {});
    ~EnginePeerPresenceRepository() override;

    QCoro::Task<void> startPresence(QString deviceName, PeerPlatform platform, bool receiveEnabled) override;
    QCoro::Task<void> stopPresence() override;
    QCoro::Task<void> startBrowsing() override;
    QCoro::Task<void> stopBrowsing() override;
    QCoro::Task<void> setReceiveEnabled(bool enabled) override;
    core::Subscription<QList<NearbyPeer>> watchNearbyPeers() override;
    core::Subscription<QList<IncomingTransferOffer>> watchIncomingOffers() override;
    core::Subscription<IncomingQuickText> watchIncomingQuickTexts() override;
    QCoro::Task<TransferCapability> sendOffer(TransferFile file, NearbyPeer peer) override;
    QCoro::Task<void> cancelOutgoingOffer() override;
    QCoro::Task<TransferCapability> acceptOffer(ReceiveDestination destination, QString offerId) override;
    QCoro::Task<void> rejectOffer(QString offerId) override;
    QCoro::Task<void> sendQuickText(NearbyPeer peer, QString text) override;
    QCoro::Task<void> dispose() override;

    bool isRunning() const { return _running; }
    quint64 presenceGeneration() const { return _presenceGeneration.current(); }

private:
    enum class WatchKind { nearbyPeers, incomingOffers, quickTexts };

    void raiseState();
    // The running engine's id, or "disposed" / "not_ready".
    QCoro::Task<engine::U64> runningEngine();
    QCoro::Task<void> handOverKnownDevices(engine::U64 engineId);
    // Presence runs under this generation and the repository is not disposed.
    bool isCurrent(quint64 generation) const;
    QCoro::Task<NearbyPeer> withTrustStatus(NearbyPeer peer);
    // The engine's lists as the application's; an entry that cannot be made into a record (a
    // time out of range) is logged and left out, the others are kept.
    QCoro::Task<std::optional<QList<NearbyPeer>>> nearbyPeersOf(QList<engine::NearbyPeerDto> raw);
    QCoro::Task<std::optional<QList<IncomingTransferOffer>>> incomingOffersOf(QList<engine::IncomingTransferOfferDto> raw);
    // A received Quick Text as the application's, or none (logged) when it cannot be made.
    QCoro::Task<std::optional<IncomingQuickText>> incomingQuickTextFrom(engine::IncomingQuickTextDto raw);
    // The one loop of the three watch streams: it waits for a running engine, follows its
    // stream and, after a stop, the next engine's, until the listener cancels or dispose. An
    // item the mapping gives none for is skipped; the stream goes on.
    template<typename Raw, typename Item>
    QCoro::Task<void> watchLoop(core::StreamWriter<Item> out, WatchKind kind,
                                std::function<QCoro::AsyncGenerator<Raw>(engine::U64)> open,
                                std::function<QCoro::Task<std::optional<Item>>(Raw)> map);
    engine::PlatformCallback platformCallback() const;

    InterfaceProvider _preferredInterface;
    std::shared_ptr<NativeTransferPlatform> _platform;
    std::shared_ptr<PresenceActivityPlatform> _activity;
    SessionEngineId _sessionEngine;
    std::shared_ptr<PeerTrustStore> _trustStore;
    GroupDevices _groupDevices;
    engine::EngineBridgeApi &_api;

    std::optional<channel::OneShot<engine::U64>> _presenceEngine;
    bool _running = false;
    core::TicketCounter _presenceGeneration;
    core::TicketCounter _offerGeneration;
    bool _browsingRequested = false;
    bool _disposed = false;
    // Set by the first dispose; completes when it has run.
    std::optional<channel::OneShotEvent> _disposal;
    channel::OneShotEvent _stateChanged;
    // It starts no work of its own; the streams' loops hold its tokens, which end with it.
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
