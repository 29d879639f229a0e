#include "engine/engine_bridge_api.h"

#include "engine/engine_bridge.h"
#include "engine/engine_runtime.h"

namespace wendro::engine {

namespace {

template<typename R, typename Args>
QCoro::Task<R> callUnit(EngineRuntime &runtime, FunctionId id, Args args)
{
    co_await runtime.call<Args, Unit>(id, std::move(args));
}

} // namespace

QCoro::Task<TransferCapabilityDto> EngineBridgeApiImpl::acceptOffer(U64 presenceEngine, QString offerId,
                                                                    QString destinationToken,
                                                                    CommitProfileDto commitProfile,
                                                                    PlatformCallback callback)
{
    acceptOfferArgs args{presenceEngine, std::move(offerId), std::move(destinationToken), commitProfile,
                         _runtime.registerCallback(std::move(callback))};
    return _runtime.call<acceptOfferArgs, acceptOfferResult>(FunctionId::acceptOffer, std::move(args));
}

QCoro::Task<void> EngineBridgeApiImpl::cancel(U64 sessionEngine)
{
    return callUnit<void>(_runtime, FunctionId::cancel, cancelArgs{sessionEngine});
}

QCoro::Task<void> EngineBridgeApiImpl::cancelOutgoingOffer(U64 presenceEngine)
{
    return callUnit<void>(_runtime, FunctionId::cancelOutgoingOffer, cancelOutgoingOfferArgs{presenceEngine});
}

QCoro::Task<U64> EngineBridgeApiImpl::createPresenceEngine(U64 sessionEngine)
{
    return _runtime.call<createPresenceEngineArgs, U64>(FunctionId::createPresenceEngine,
                                                         createPresenceEngineArgs{sessionEngine});
}

QCoro::Task<U64> EngineBridgeApiImpl::createTransferSessionEngine()
{
    // This call declares no error record: an error reply cannot be parsed.
    return _runtime.call<createTransferSessionEngineArgs, U64>(FunctionId::createTransferSessionEngine,
                                                                createTransferSessionEngineArgs{}, false);
}

QCoro::Task<void> EngineBridgeApiImpl::dispose(U64 sessionEngine)
{
    return callUnit<void>(_runtime, FunctionId::dispose, disposeArgs{sessionEngine});
}

QCoro::Task<void> EngineBridgeApiImpl::disposePresence(U64 presenceEngine)
{
    return callUnit<void>(_runtime, FunctionId::disposePresence, disposePresenceArgs{presenceEngine});
}

QCoro::Task<void> EngineBridgeApiImpl::rejectOffer(U64 presenceEngine, QString offerId)
{
    return callUnit<void>(_runtime, FunctionId::rejectOffer, rejectOfferArgs{presenceEngine, std::move(offerId)});
}

QCoro::Task<TransferCapabilityDto> EngineBridgeApiImpl::sendOffer(U64 presenceEngine, NearbyPeerDto peer,
                                                                  std::optional<QString> transferId,
                                                                  bool resumeRequested, QString sourceToken,
                                                                  QString fileName, U64 sizeBytes,
                                                                  std::optional<QString> mediaType,
                                                                  std::optional<TransferFolderDto> folder)
{
    // The resume flag is always written as present.
    sendOfferArgs args{presenceEngine,         std::move(peer),     std::move(transferId),
                       resumeRequested,        std::move(sourceToken), std::move(fileName),
                       sizeBytes,              std::move(mediaType), std::move(folder)};
    return _runtime.call<sendOfferArgs, sendOfferResult>(FunctionId::sendOffer, std::move(args));
}

QCoro::Task<void> EngineBridgeApiImpl::sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text)
{
    return callUnit<void>(_runtime, FunctionId::sendQuickText,
                          sendQuickTextArgs{presenceEngine, std::move(peer), std::move(text)});
}

QCoro::Task<void> EngineBridgeApiImpl::setReceiveEnabled(U64 presenceEngine, bool enabled)
{
    return callUnit<void>(_runtime, FunctionId::setReceiveEnabled, setReceiveEnabledArgs{presenceEngine, enabled});
}

QCoro::Task<void> EngineBridgeApiImpl::setTrustedDevices(U64 presenceEngine, QStringList deviceIds)
{
    return callUnit<void>(_runtime, FunctionId::setTrustedDevices, setTrustedDevicesArgs{presenceEngine, std::move(deviceIds)});
}

QCoro::Task<void> EngineBridgeApiImpl::startBrowsing(U64 presenceEngine)
{
    return callUnit<void>(_runtime, FunctionId::startBrowsing, startBrowsingArgs{presenceEngine});
}

QCoro::Task<void> EngineBridgeApiImpl::startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform,
                                                     bool receiveEnabled, std::optional<QString> interfaceName,
                                                     std::optional<U32> interfaceIndex, PlatformCallback callback)
{
    startPresenceArgs args{presenceEngine, std::move(deviceName), platform, receiveEnabled, std::move(interfaceName),
                           interfaceIndex, _runtime.registerCallback(std::move(callback))};
    return callUnit<void>(_runtime, FunctionId::startPresence, std::move(args));
}

QCoro::Task<void> EngineBridgeApiImpl::stopBrowsing(U64 presenceEngine)
{
    return callUnit<void>(_runtime, FunctionId::stopBrowsing, stopBrowsingArgs{presenceEngine});
}

QCoro::Task<bool> EngineBridgeApiImpl::verifyDeviceIdentity(QString deviceId, QByteArray publicKey)
{
    // The key crosses before the device id.
    return _runtime.call<verifyDeviceIdentityArgs, bool>(FunctionId::verifyDeviceIdentity,
                                                         verifyDeviceIdentityArgs{std::move(publicKey), std::move(deviceId)});
}

QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> EngineBridgeApiImpl::watchIncomingOffers(U64 presenceEngine)
{
    return _runtime.stream<watchIncomingOffersArgs, watchIncomingOffersResult>(FunctionId::watchIncomingOffers,
                                                                                watchIncomingOffersArgs{presenceEngine, {}});
}

QCoro::AsyncGenerator<IncomingQuickTextDto> EngineBridgeApiImpl::watchIncomingQuickTexts(U64 presenceEngine)
{
    return _runtime.stream<watchIncomingQuickTextsArgs, watchIncomingQuickTextsResult>(
        FunctionId::watchIncomingQuickTexts, watchIncomingQuickTextsArgs{presenceEngine, {}});
}

QCoro::AsyncGenerator<QList<NearbyPeerDto>> EngineBridgeApiImpl::watchNearbyPeers(U64 presenceEngine)
{
    return _runtime.stream<watchNearbyPeersArgs, watchNearbyPeersResult>(FunctionId::watchNearbyPeers,
                                                                          watchNearbyPeersArgs{presenceEngine, {}});
}

QCoro::AsyncGenerator<TransferSnapshotDto> EngineBridgeApiImpl::watchSnapshots(U64 sessionEngine)
{
    return _runtime.stream<watchSnapshotsArgs, watchSnapshotsResult>(FunctionId::watchSnapshots,
                                                                      watchSnapshotsArgs{sessionEngine, {}});
}

namespace {

// Streams fail the same way before the bridge is initialised, when they are listened to.
template<typename T>
QCoro::AsyncGenerator<T> failedStream(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return;
}

template<typename T, typename Fn>
QCoro::AsyncGenerator<T> openStream(Fn open)
{
    try {
        return open(EngineBridge::instance().api());
    } catch (...) {
        return failedStream<T>(std::current_exception());
    }
}

} // namespace

QCoro::Task<TransferCapabilityDto> acceptOffer(U64 presenceEngine, QString offerId, QString destinationToken,
                                               CommitProfileDto commitProfile, PlatformCallback callback)
{
    co_return co_await EngineBridge::instance().api().acceptOffer(presenceEngine, std::move(offerId),
                                                                  std::move(destinationToken), commitProfile,
                                                                  std::move(callback));
}

QCoro::Task<void> cancel(U64 sessionEngine)
{
    co_await EngineBridge::instance().api().cancel(sessionEngine);
}

QCoro::Task<void> cancelOutgoingOffer(U64 presenceEngine)
{
    co_await EngineBridge::instance().api().cancelOutgoingOffer(presenceEngine);
}

QCoro::Task<U64> createPresenceEngine(U64 sessionEngine)
{
    co_return co_await EngineBridge::instance().api().createPresenceEngine(sessionEngine);
}

QCoro::Task<U64> createTransferSessionEngine()
{
    co_return co_await EngineBridge::instance().api().createTransferSessionEngine();
}

QCoro::Task<void> dispose(U64 sessionEngine)
{
    co_await EngineBridge::instance().api().dispose(sessionEngine);
}

QCoro::Task<void> disposePresence(U64 presenceEngine)
{
    co_await EngineBridge::instance().api().disposePresence(presenceEngine);
}

QCoro::Task<void> rejectOffer(U64 presenceEngine, QString offerId)
{
    co_await EngineBridge::instance().api().rejectOffer(presenceEngine, std::move(offerId));
}

QCoro::Task<TransferCapabilityDto> sendOffer(U64 presenceEngine, NearbyPeerDto peer, std::optional<QString> transferId,
                                             bool resumeRequested, QString sourceToken, QString fileName, U64 sizeBytes,
                                             std::optional<QString> mediaType, std::optional<TransferFolderDto> folder)
{
    co_return co_await EngineBridge::instance().api().sendOffer(presenceEngine, std::move(peer), std::move(transferId),
                                                                resumeRequested, std::move(sourceToken),
                                                                std::move(fileName), sizeBytes, std::move(mediaType),
                                                                std::move(folder));
}

QCoro::Task<void> sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text)
{
    co_await EngineBridge::instance().api().sendQuickText(presenceEngine, std::move(peer), std::move(text));
}

QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled)
{
    co_await EngineBridge::instance().api().setReceiveEnabled(presenceEngine, enabled);
}

QCoro::Task<void> setTrustedDevices(U64 presenceEngine, QStringList deviceIds)
{
    co_await EngineBridge::instance().api().setTrustedDevices(presenceEngine, std::move(deviceIds));
}

QCoro::Task<void> startBrowsing(U64 presenceEngine)
{
    co_await EngineBridge::instance().api().startBrowsing(presenceEngine);
}

QCoro::Task<void> startPresence(U64 presenceEngine, QString deviceName, PeerPlatformDto platform, bool receiveEnabled,
                                std::optional<QString> interfaceName, std::optional<U32> interfaceIndex,
                                PlatformCallback callback)
{
    co_await EngineBridge::instance().api().startPresence(presenceEngine, std::move(deviceName), platform,
                                                          receiveEnabled, std::move(interfaceName), interfaceIndex,
                                                          std::move(callback));
}

QCoro::Task<void> stopBrowsing(U64 presenceEngine)
{
    co_await EngineBridge::instance().api().stopBrowsing(presenceEngine);
}

QCoro::Task<bool> verifyDeviceIdentity(QString deviceId, QByteArray publicKey)
{
    co_return co_await EngineBridge::instance().api().verifyDeviceIdentity(std::move(deviceId), std::move(publicKey));
}

QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> watchIncomingOffers(U64 presenceEngine)
{
    return openStream<QList<IncomingTransferOfferDto>>(
        [presenceEngine](EngineBridgeApi &api) { return api.watchIncomingOffers(presenceEngine); });
}

QCoro::AsyncGenerator<IncomingQuickTextDto> watchIncomingQuickTexts(U64 presenceEngine)
{
    return openStream<IncomingQuickTextDto>(
        [presenceEngine](EngineBridgeApi &api) { return api.watchIncomingQuickTexts(presenceEngine); });
}

QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine)
{
    return openStream<QList<NearbyPeerDto>>(
        [presenceEngine](EngineBridgeApi &api) { return api.watchNearbyPeers(presenceEngine); });
}

QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 sessionEngine)
{
    return openStream<TransferSnapshotDto>(
        [sessionEngine](EngineBridgeApi &api) { return api.watchSnapshots(sessionEngine); });
}

ProcessEngineBridgeApi &ProcessEngineBridgeApi::instance()
{
    static ProcessEngineBridgeApi api;
    return api;
}

QCoro::Task<TransferCapabilityDto> ProcessEngineBridgeApi::acceptOffer(U64 presenceEngine, QString offerId,
                                                                       QString destinationToken,
                                                                       CommitProfileDto commitProfile,
                                                                       PlatformCallback callback)
{
    return engine::acceptOffer(presenceEngine, std::move(offerId), std::move(destinationToken), commitProfile,
                               std::move(callback));
}

QCoro::Task<void> ProcessEngineBridgeApi::cancel(U64 sessionEngine)
{
    return engine::cancel(sessionEngine);
}

QCoro::Task<void> ProcessEngineBridgeApi::cancelOutgoingOffer(U64 presenceEngine)
{
    return engine::cancelOutgoingOffer(presenceEngine);
}

QCoro::Task<U64> ProcessEngineBridgeApi::createPresenceEngine(U64 sessionEngine)
{
    return engine::createPresenceEngine(sessionEngine);
}

QCoro::Task<U64> ProcessEngineBridgeApi::createTransferSessionEngine()
{
    return engine::createTransferSessionEngine();
}

QCoro::Task<void> ProcessEngineBridgeApi::dispose(U64 sessionEngine)
{
    return engine::dispose(sessionEngine);
}

QCoro::Task<void> ProcessEngineBridgeApi::disposePresence(U64 presenceEngine)
{
    return engine::disposePresence(presenceEngine);
}

QCoro::Task<void> ProcessEngineBridgeApi::rejectOffer(U64 presenceEngine, QString offerId)
{
    return engine::rejectOffer(presenceEngine, std::move(offerId));
}

QCoro::Task<TransferCapabilityDto> ProcessEngineBridgeApi::sendOffer(U64 presenceEngine, NearbyPeerDto peer,
                                                                     std::optional<QString> transferId,
                                                                     bool resumeRequested, QString sourceToken,
                                                                     QString fileName, U64 sizeBytes,
                                                                     std::optional<QString> mediaType,
                                                                     std::optional<TransferFolderDto> folder)
{
    return engine::sendOffer(presenceEngine, std::move(peer), std::move(transferId), resumeRequested,
                             std::move(sourceToken), std::move(fileName), sizeBytes, std::move(mediaType),
                             std::move(folder));
}

QCoro::Task<void> ProcessEngineBridgeApi::sendQuickText(U64 presenceEngine, NearbyPeerDto peer, QString text)
{
    return engine::sendQuickText(presenceEngine, std::move(peer), std::move(text));
}

QCoro::Task<void> ProcessEngineBridgeApi::setReceiveEnabled(U64 presenceEngine, bool enabled)
{
    return engine::setReceiveEnabled(presenceEngine, enabled);
}

QCoro::Task<void> ProcessEngineBridgeApi::setTrustedDevices(U64 presenceEngine, QStringList deviceIds)
{
    return engine::setTrustedDevices(presenceEngine, std::move(deviceIds));
}

QCoro::Task<void> ProcessEngineBridgeApi::startBrowsing(U64 presenceEngine)
{
    return engine::startBrowsing(presenceEngine);
}

QCoro::Task<void> ProcessEngineBridgeApi::startPresence(U64 presenceEngine, QString deviceName,
                                                        PeerPlatformDto platform, bool receiveEnabled,
                                                        std::optional<QString> interfaceName,
                                                        std::optional<U32> interfaceIndex, PlatformCallback callback)
{
    return engine::startPresence(presenceEngine, std::move(deviceName), platform, receiveEnabled,
                                 std::move(interfaceName), interfaceIndex, std::move(callback));
}

QCoro::Task<void> ProcessEngineBridgeApi::stopBrowsing(U64 presenceEngine)
{
    return engine::stopBrowsing(presenceEngine);
}

QCoro::Task<bool> ProcessEngineBridgeApi::verifyDeviceIdentity(QString deviceId, QByteArray publicKey)
{
    return engine::verifyDeviceIdentity(std::move(deviceId), std::move(publicKey));
}

QCoro::AsyncGenerator<QList<IncomingTransferOfferDto>> ProcessEngineBridgeApi::watchIncomingOffers(U64 presenceEngine)
{
    return engine::watchIncomingOffers(presenceEngine);
}

QCoro::AsyncGenerator<IncomingQuickTextDto> ProcessEngineBridgeApi::watchIncomingQuickTexts(U64 presenceEngine)
{
    return engine::watchIncomingQuickTexts(presenceEngine);
}

QCoro::AsyncGenerator<QList<NearbyPeerDto>> ProcessEngineBridgeApi::watchNearbyPeers(U64 presenceEngine)
{
    return engine::watchNearbyPeers(presenceEngine);
}

QCoro::AsyncGenerator<TransferSnapshotDto> ProcessEngineBridgeApi::watchSnapshots(U64 sessionEngine)
{
    return engine::watchSnapshots(sessionEngine);
}

} // namespace wendro::engine
