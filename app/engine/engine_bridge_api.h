#pragma once

// The engine call table: one operation per function id, arguments in wire order, results and
// errors decoded. Calls complete when the engine's reply arrives; streams are returned at once.
#include "engine/bridge_types.h"
#include "engine/platform_callback.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

namespace wendro::engine {

class EngineRuntime;

class EngineBridgeApi {
public:
    virtual ~EngineBridgeApi() = default;

    virtual QCoro::Task<TransferCapabilityDto> acceptOffer(U64 presenceEngine, QString offerId, QString destinationToken,
                                                           CommitProfileDto commitProfile, PlatformCallback callback) = 0;
    virtual QCoro::Task<void> cancel(U64 sessionEngine) = 0;
    virtual QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine) = 0;
    virtual QCoro::Task<U64> createPresenceEngine(U64 sessionEngine) = 0;
    virtual QCoro::Task<U64> createTransferSessionEngine() = 0;
    virtual QCoro::Task<void> dispose(U64 sessionEngine) = 0;
    virtual QCoro::Task<void> disposePresence(U64 presenceEngine) = 0;
    virtual QCoro::Task<void> rejectOffer(U64 presenceEngine, QString offerId) = 0;
    virtual QCoro::Task<TransferCapabilityDto> sendOffer(U64 presenceEngine, NearbyPeerDto peer,
                                                         std::optional<QString> transferId, bool resumeRequested,
                                                         QString sourceToken, QString fileName, U64 sizeBytes,
                                                         std::optional<QString> mediaType,
                                                         std::optional<TransferFolderDto> folder) = 0;
    virtual QCoro::Task<void> sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text) = 0;
    virtual QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled) = 0;
    // The devices the user trusts (device ids): the engine ranks them first in a full nearby
    // list. Stand-ins that do not rank devices may leave it as it is.
    virtual QCoro::Task<void> setTrustedDevices(U64 presenceEngine, QStringList deviceIds)
    {
        (void)presenceEngine;
        (void)deviceIds;
        co_return;
    }
    virtual QCoro::Task<void> startBrowsing(U64 presenceEngine) = 0;
    virtual QCoro::Task<void> startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform,
                                            bool receiveEnabled, std::optional<QString> interfaceName,
                                            std::optional<U32> interfaceIndex, PlatformCallback callback) = 0;
    virtual QCoro::Task<void> stopBrowsing(U64 presenceEngine) = 0;
    virtual QCoro::Task<bool> verifyDeviceIdentity(QString deviceId, QByteArray publicKey) = 0;

    virtual QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> watchIncomingOffers(U64 presenceEngine) = 0;
    virtual QCoro::AsyncGenerator<IncomingQuickTextDto> watchIncomingQuickTexts(U64 presenceEngine) = 0;
    virtual QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine) = 0;
    virtual QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 sessionEngine) = 0;
};

// The call table over the bridge runtime of one opened engine library.
class EngineBridgeApiImpl : public EngineBridgeApi {
public:
    explicit EngineBridgeApiImpl(EngineRuntime &runtime) : _runtime(runtime) {}

    QCoro::Task<TransferCapabilityDto> acceptOffer(U64 presenceEngine, QString offerId, QString destinationToken,
                                                   CommitProfileDto commitProfile, PlatformCallback callback) override;
    QCoro::Task<void> cancel(U64 sessionEngine) override;
    QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine) override;
    QCoro::Task<U64> createPresenceEngine(U64 sessionEngine) override;
    QCoro::Task<U64> createTransferSessionEngine() override;
    QCoro::Task<void> dispose(U64 sessionEngine) override;
    QCoro::Task<void> disposePresence(U64 presenceEngine) override;
    QCoro::Task<void> rejectOffer(U64 presenceEngine, QString offerId) override;
    QCoro::Task<TransferCapabilityDto> sendOffer(U64 presenceEngine, NearbyPeerDto peer, std::optional<QString> transferId,
                                                 bool resumeRequested, QString sourceToken, QString fileName,
                                                 U64 sizeBytes, std::optional<QString> mediaType,
                                                 std::optional<TransferFolderDto> folder) override;
    QCoro::Task<void> sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text) override;
    QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled) override;
    QCoro::Task<void> setTrustedDevices(U64 presenceEngine, QStringList deviceIds) override;
    QCoro::Task<void> startBrowsing(U64 presenceEngine) override;
    QCoro::Task<void> startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform, bool receiveEnabled,
                                    std::optional<QString> interfaceName, std::optional<U32> interfaceIndex,
                                    PlatformCallback callback) override;
    QCoro::Task<void> stopBrowsing(U64 presenceEngine) override;
    QCoro::Task<bool> verifyDeviceIdentity(QString deviceId, QByteArray publicKey) override;

    QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> watchIncomingOffers(U64 presenceEngine) override;
    QCoro::AsyncGenerator<IncomingQuickTextDto> watchIncomingQuickTexts(U64 presenceEngine) override;
    QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine) override;
    QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 sessionEngine) override;

private:
    EngineRuntime &_runtime;
};

// The top-level operations: each finds the call table through the bridge's static instance and
// fails with a state error, sending nothing, before the bridge has been initialised.
QCoro::Task<TransferCapabilityDto> acceptOffer(U64 presenceEngine, QString offerId, QString destinationToken,
                                               CommitProfileDto commitProfile, PlatformCallback callback);
QCoro::Task<void> cancel(U64 sessionEngine);
QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine);
QCoro::Task<U64> createPresenceEngine(U64 sessionEngine);
QCoro::Task<U64> createTransferSessionEngine();
QCoro::Task<void> dispose(U64 sessionEngine);
QCoro::Task<void> disposePresence(U64 presenceEngine);
QCoro::Task<void> rejectOffer(U64 presenceEngine, QString offerId);
QCoro::Task<TransferCapabilityDto> sendOffer(U64 presenceEngine, NearbyPeerDto peer, std::optional<QString> transferId,
                                             bool resumeRequested, QString sourceToken, QString fileName, U64 sizeBytes,
                                             std::optional<QString> mediaType, std::optional<TransferFolderDto> folder);
QCoro::Task<void> sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text);
QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled);
QCoro::Task<void> setTrustedDevices(U64 presenceEngine, QStringList deviceIds);
QCoro::Task<void> startBrowsing(U64 presenceEngine);
QCoro::Task<void> startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform, bool receiveEnabled,
                                std::optional<QString> interfaceName, std::optional<U32> interfaceIndex,
                                PlatformCallback callback);
QCoro::Task<void> stopBrowsing(U64 presenceEngine);
QCoro::Task<bool> verifyDeviceIdentity(QString deviceId, QByteArray publicKey);
QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> watchIncomingOffers(U64 presenceEngine);
QCoro::AsyncGenerator<IncomingQuickTextDto> watchIncomingQuickTexts(U64 presenceEngine);
QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine);
QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 sessionEngine);

// The call table of the process's bridge, found at every call through the top-level operations:
// it can be handed out before the bridge is initialised, and until then every call fails with
// their state error, sending nothing.
class ProcessEngineBridgeApi : public EngineBridgeApi {
public:
    static ProcessEngineBridgeApi &instance();

    QCoro::Task<TransferCapabilityDto> acceptOffer(U64 presenceEngine, QString offerId, QString destinationToken,
                                                   CommitProfileDto commitProfile, PlatformCallback callback) override;
    QCoro::Task<void> cancel(U64 sessionEngine) override;
    QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine) override;
    QCoro::Task<U64> createPresenceEngine(U64 sessionEngine) override;
    QCoro::Task<U64> createTransferSessionEngine() override;
    QCoro::Task<void> dispose(U64 sessionEngine) override;
    QCoro::Task<void> disposePresence(U64 presenceEngine) override;
    QCoro::Task<void> rejectOffer(U64 presenceEngine, QString offerId) override;
    QCoro::Task<TransferCapabilityDto> sendOffer(U64 presenceEngine, NearbyPeerDto peer, std::optional<QString> transferId,
                                                 bool resumeRequested, QString sourceToken, QString fileName,
                                                 U64 sizeBytes, std::optional<QString> mediaType,
                                                 std::optional<TransferFolderDto> folder) override;
    QCoro::Task<void> sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text) override;
    QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled) override;
    QCoro::Task<void> setTrustedDevices(U64 presenceEngine, QStringList deviceIds) override;
    QCoro::Task<void> startBrowsing(U64 presenceEngine) override;
    QCoro::Task<void> startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform, bool receiveEnabled,
                                    std::optional<QString> interfaceName, std::optional<U32> interfaceIndex,
                                    PlatformCallback callback) override;
    QCoro::Task<void> stopBrowsing(U64 presenceEngine) override;
    QCoro::Task<bool> verifyDeviceIdentity(QString deviceId, QByteArray publicKey) override;

    QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> watchIncomingOffers(U64 presenceEngine) override;
    QCoro::AsyncGenerator<IncomingQuickTextDto> watchIncomingQuickTexts(U64 presenceEngine) override;
    QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine) override;
    QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 sessionEngine) override;
};

// Stateless adapters that let the repositories pass some operations around.
class GeneratedEngineTransferApi {
public:
    QCoro::Task<void> cancel(U64 sessionEngine) const { return engine::cancel(sessionEngine); }
    QCoro::Task<void> dispose(U64 sessionEngine) const { return engine::dispose(sessionEngine); }
};

class GeneratedEnginePresenceApi {
public:
    QCoro::Task<void> startBrowsing(U64 presenceEngine) const { return engine::startBrowsing(presenceEngine); }
    QCoro::Task<void> stopBrowsing(U64 presenceEngine) const { return engine::stopBrowsing(presenceEngine); }
    QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine) const { return engine::cancelOutgoingOffer(presenceEngine); }
};

} // namespace wendro::engine
