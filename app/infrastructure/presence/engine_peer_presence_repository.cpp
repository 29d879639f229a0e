#include "engine_peer_presence_repository.h"
#include "presence_logging.h"

#include "infrastructure/transfer/engine_record_mapping.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "engine/engine_errors.h"

#include <QCoroFuture>
#include <QLoggingCategory>
#include <QUuid>
#include <QtConcurrent>

#include <type_traits>

namespace wendro::peer_transfer {

namespace {

using engine::U64;

core::PlatformException disposedError()
{
    return core::PlatformException(QStringLiteral("disposed"), QStringLiteral("presence disposed"));
}

core::PlatformException notReadyError()
{
    return core::PlatformException(QStringLiteral("not_ready"), QStringLiteral("presence is not running"));
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString onOff(bool value)
{
    return value ? QStringLiteral("开启") : QStringLiteral("关闭");
}

void log(const QString &line)
{
    qCInfo(lcPresence).noquote() << line;
}

// Runs an engine call; an engine error becomes a platform error, anything else passes unchanged.
template<typename T>
QCoro::Task<T> mapped(QCoro::Task<T> call)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(call);
            co_return;
        } else {
            T value = co_await std::move(call);
            co_return value;
        }
    } catch (const engine::TransferApiException &error) {
        throw platformErrorFromEngine(error.error());
    }
}

// The failure of an engine stream as the listener gets it: the call's error reply as the
// platform error of that engine error, an error item or engine failure (which carry only the
// engine's text) as a platform error "internal" with that text; anything else unchanged.
[[noreturn]] void rethrowStreamFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const engine::TransferApiException &e) {
        throw platformErrorFromEngine(e.error());
    } catch (const engine::EngineStreamError &e) {
        throw core::PlatformException(QStringLiteral("internal"), e.message());
    } catch (const engine::EngineFailure &e) {
        throw core::PlatformException(QStringLiteral("internal"), e.message());
    }
}

} // namespace

core::PlatformException platformErrorFromEngine(const engine::TransferApiError &error)
{
    const QString code = failureCodeOf(error.code, error.message);
    channel::ChannelMap details;
    details.insert(QStringLiteral("retryable"), channel::ChannelValue(error.retryable));
    details.insert(QStringLiteral("tokenConsumed"), channel::ChannelValue(error.tokenConsumed));
    details.insert(QStringLiteral("offerRejected"),
                   channel::ChannelValue(code == QStringLiteral("offer_declined")));
    return core::PlatformException(code, error.message, details);
}

EnginePeerPresenceRepository::EnginePeerPresenceRepository(InterfaceProvider preferredInterface,
                                                           std::shared_ptr<NativeTransferPlatform> platform,
                                                           std::shared_ptr<PresenceActivityPlatform> activity,
                                                           SessionEngineId sessionEngine,
                                                           std::shared_ptr<PeerTrustStore> trustStore,
                                                           engine::EngineBridgeApi &api, GroupDevices groupDevices)
    : _preferredInterface(std::move(preferredInterface)), _platform(std::move(platform)), _activity(std::move(activity)),
      _sessionEngine(std::move(sessionEngine)), _trustStore(std::move(trustStore)), _groupDevices(std::move(groupDevices)),
      _api(api)
{
}

EnginePeerPresenceRepository::~EnginePeerPresenceRepository()
{
    _scope.end();
    _disposed = true;
    raiseState();
}

void EnginePeerPresenceRepository::raiseState()
{
    channel::OneShotEvent previous = _stateChanged;
    _stateChanged = channel::OneShotEvent();
    previous.set({});
}

namespace {

// The host's answer as the engine gets it. A refusal keeps its code and flag; its text, written
// for a person in the host's language, becomes the code: the engine logs it and may tell it to
// the other device, and a person reads the table's text for the code in their own language.
// A refusal whose text begins with the mark of a finer code of the receiving side (a name the
// save location's file system cannot hold, a save location it cannot write) keeps that mark in
// front of the code, so that the transfer's record still tells the finer code.
QCoro::Task<PlatformOperationResultDto> dispatchForEngine(std::shared_ptr<NativeTransferPlatform> platform,
                                                          PlatformOperationDto operation)
{
    PlatformOperationResultDto result = co_await platform->dispatch(std::move(operation));
    if (result.errorCode)
        result.message = receiveRefusalMarkOf(result.message) + stableErrorCodeText(*result.errorCode);
    co_return result;
}

} // namespace

engine::PlatformCallback EnginePeerPresenceRepository::platformCallback() const
{
    std::shared_ptr<NativeTransferPlatform> platform = _platform;
    return [platform](PlatformOperationDto operation) { return dispatchForEngine(platform, std::move(operation)); };
}

QCoro::Task<void> EnginePeerPresenceRepository::startPresence(QString deviceName, PeerPlatform platform,
                                                              bool receiveEnabled)
{
    if (_disposed)
        throw disposedError();
    if (_running) {
        log(QStringLiteral("[Presence:App] Presence 已在运行，忽略重复启动"));
        co_return;
    }
    log(QStringLiteral("[Presence:App] Presence 启动开始：平台=") + peerPlatformName(platform) + QStringLiteral(" 接收开关=")
        + boolText(receiveEnabled) + QStringLiteral(" 已请求扫描=") + boolText(_browsingRequested));
    co_await _activity->startPresencePlatform();

    std::optional<U64> engineId;
    std::exception_ptr failure;
    try {
        const U64 session = co_await _sessionEngine();
        channel::OneShot<U64> pending;
        _presenceEngine = pending;
        try {
            engineId = co_await mapped(_api.createPresenceEngine(session));
        } catch (...) {
            pending.fail(std::current_exception());
            throw;
        }
        pending.set(*engineId);
        const std::optional<network::LanNetworkInterface> chosen = co_await _preferredInterface();
        log(QStringLiteral("[Presence:App] Presence 使用网卡：") + (chosen ? chosen->name() : QStringLiteral("自动")));
        std::optional<QString> interfaceName;
        std::optional<engine::U32> interfaceIndex;
        if (chosen) {
            interfaceName = chosen->name();
            interfaceIndex = static_cast<engine::U32>(chosen->index());
        }
        co_await mapped(_api.startPresence(*engineId, deviceName,
                                           static_cast<engine::PeerPlatformDto>(static_cast<int>(platform)),
                                           receiveEnabled, interfaceName, interfaceIndex, platformCallback()));
        co_await handOverKnownDevices(*engineId);
        if (_browsingRequested) {
            log(QStringLiteral("[Presence:App] 恢复此前请求的设备扫描"));
            co_await mapped(_api.startBrowsing(*engineId));
        }
        _running = true;
        _presenceGeneration.invalidate();
        raiseState();
        log(QStringLiteral("[Presence:App] Presence 启动完成：引擎代次=") + QString::number(_presenceGeneration.current()));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("[Presence:App] Presence 启动失败：") + core::describeException(failure));
    _presenceEngine.reset();
    if (engineId) {
        try {
            co_await _api.disposePresence(*engineId);
        } catch (...) {
            log(QStringLiteral("[Presence:App] 清理启动失败的引擎时出错：") + core::describeException(std::current_exception()));
        }
    }
    try {
        co_await _activity->stopPresencePlatform();
    } catch (...) {
        log(QStringLiteral("[Presence:App] 释放启动失败的平台资源时出错：") + core::describeException(std::current_exception()));
    }
    std::rethrow_exception(failure);
}

// The devices this one has exchanged with (trusted, or in a device group) keep places of their
// own in the engine, also against strangers that were there first. Without them presence still
// runs, only without that precedence, so a failure here is logged and goes no further; a source
// that fails leaves the other's devices handed over.
QCoro::Task<void> EnginePeerPresenceRepository::handOverKnownDevices(engine::U64 engineId)
{
    if (!_trustStore && !_groupDevices)
        co_return;
    QStringList deviceIds;
    if (_trustStore) {
        try {
            for (const TrustedPeerIdentity &peer : co_await _trustStore->loadAcceptedPeers())
                deviceIds.append(peer.deviceId);
        } catch (...) {
            log(QStringLiteral("[Presence:App] 可信设备未能读取：") + core::describeException(std::current_exception()));
        }
    }
    if (_groupDevices) {
        try {
            for (const QString &id : co_await _groupDevices())
                deviceIds.append(id.toLower());
        } catch (...) {
            log(QStringLiteral("[Presence:App] 设备分组成员未能读取：") + core::describeException(std::current_exception()));
        }
    }
    deviceIds.removeDuplicates();
    try {
        co_await mapped(_api.setTrustedDevices(engineId, deviceIds));
    } catch (...) {
        log(QStringLiteral("[Presence:App] 已知设备未能交给引擎：") + core::describeException(std::current_exception()));
    }
}

QCoro::Task<void> EnginePeerPresenceRepository::stopPresence()
{
    if (!_running && !_presenceEngine) {
        log(QStringLiteral("[Presence:App] Presence 已停止，忽略重复停止"));
        co_return;
    }
    log(QStringLiteral("[Presence:App] Presence 停止开始"));
    std::optional<channel::OneShot<U64>> held = std::exchange(_presenceEngine, std::nullopt);
    _running = false;
    _presenceGeneration.invalidate();
    _offerGeneration.invalidate();
    raiseState();
    if (!held)
        co_return;
    std::exception_ptr disposeFailure;
    try {
        channel::OneShot<U64> pending = *held;
        const U64 id = co_await pending;
        co_await mapped(_api.disposePresence(id));
    } catch (...) {
        disposeFailure = std::current_exception();
    }
    co_await _activity->stopPresencePlatform();
    log(QStringLiteral("[Presence:App] Presence 停止完成"));
    if (disposeFailure)
        std::rethrow_exception(disposeFailure);
}

QCoro::Task<U64> EnginePeerPresenceRepository::runningEngine()
{
    if (_disposed)
        throw disposedError();
    if (!_running || !_presenceEngine)
        throw notReadyError();
    channel::OneShot<U64> pending = *_presenceEngine;
    const U64 id = co_await pending;
    co_return id;
}

QCoro::Task<void> EnginePeerPresenceRepository::startBrowsing()
{
    if (_disposed)
        throw disposedError();
    log(QStringLiteral("[Presence:App] 请求启动设备扫描：Presence运行=") + boolText(_running));
    _browsingRequested = true;
    if (_running) {
        const U64 id = co_await runningEngine();
        co_await mapped(_api.startBrowsing(id));
    }
    log(QStringLiteral("[Presence:App] 启动设备扫描请求完成：Presence运行=") + boolText(_running));
}

QCoro::Task<void> EnginePeerPresenceRepository::stopBrowsing()
{
    if (_disposed)
        throw disposedError();
    log(QStringLiteral("[Presence:App] 请求停止设备扫描：Presence运行=") + boolText(_running));
    _browsingRequested = false;
    if (_running) {
        const U64 id = co_await runningEngine();
        co_await mapped(_api.stopBrowsing(id));
    }
    log(QStringLiteral("[Presence:App] 停止设备扫描请求完成：Presence运行=") + boolText(_running));
}

QCoro::Task<void> EnginePeerPresenceRepository::setReceiveEnabled(bool enabled)
{
    log(QStringLiteral("[Presence:App] 准备调用 引擎 接收开关：目标=") + onOff(enabled));
    const U64 id = co_await runningEngine();
    co_await mapped(_api.setReceiveEnabled(id, enabled));
    log(QStringLiteral("[Presence:App] 引擎 接收开关调用返回成功：engineId=") + QString::number(id) + QStringLiteral(" 最终=")
        + onOff(enabled));
}

QCoro::Task<NearbyPeer> EnginePeerPresenceRepository::withTrustStatus(NearbyPeer peer)
{
    const PeerTrustStatus status = co_await _trustStore->statusFor(peer);
    co_return peer.copyWithTrustStatus(status);
}

namespace {

// One engine record that cannot become an application record: logged by its id, never by what
// it carries, and left out.
void logSkipped(const char *what, const QString &id, std::exception_ptr error)
{
    qCWarning(lcPresence).noquote() << QStringLiteral("[Presence:App] 忽略无法转换的引擎记录：类型=") + QLatin1String(what)
            + QStringLiteral(" id=") + id + QStringLiteral(" 原因=") + core::describeException(error);
}

} // namespace

QCoro::Task<std::optional<QList<NearbyPeer>>> EnginePeerPresenceRepository::nearbyPeersOf(QList<engine::NearbyPeerDto> raw)
{
    QList<NearbyPeer> peers;
    peers.reserve(raw.size());
    for (const engine::NearbyPeerDto &dto : raw) {
        std::optional<NearbyPeer> peer;
        try {
            peer = nearbyPeerOf(dto);
        } catch (...) {
            logSkipped("peer", dto.deviceId, std::current_exception());
        }
        if (peer)
            peers.append(co_await withTrustStatus(std::move(*peer)));
    }
    co_return peers;
}

QCoro::Task<std::optional<QList<IncomingTransferOffer>>>
EnginePeerPresenceRepository::incomingOffersOf(QList<engine::IncomingTransferOfferDto> raw)
{
    QList<IncomingTransferOffer> offers;
    offers.reserve(raw.size());
    for (const engine::IncomingTransferOfferDto &dto : raw) {
        std::optional<IncomingTransferOffer> offer;
        try {
            offer = incomingOfferOf(dto);
        } catch (...) {
            logSkipped("offer", dto.offerId, std::current_exception());
        }
        if (!offer)
            continue;
        offer->peer = co_await withTrustStatus(offer->peer);
        offers.append(std::move(*offer));
    }
    co_return offers;
}

QCoro::Task<std::optional<IncomingQuickText>> EnginePeerPresenceRepository::incomingQuickTextFrom(engine::IncomingQuickTextDto raw)
{
    std::optional<IncomingQuickText> text;
    try {
        text = incomingQuickTextOf(raw);
    } catch (...) {
        logSkipped("quickText", raw.requestId, std::current_exception());
    }
    if (text)
        text->peer = co_await withTrustStatus(text->peer);
    co_return text;
}

bool EnginePeerPresenceRepository::isCurrent(quint64 generation) const
{
    return !_disposed && _running && _presenceGeneration.isCurrent(generation);
}

template<typename Raw, typename Item>
QCoro::Task<void> EnginePeerPresenceRepository::watchLoop(core::StreamWriter<Item> out, WatchKind kind,
                                                          std::function<QCoro::AsyncGenerator<Raw>(U64)> open,
                                                          std::function<QCoro::Task<std::optional<Item>>(Raw)> map)
{
    if (_disposed)
        throw disposedError();
    const core::TaskScope::Token alive = _scope.token();
    if (kind == WatchKind::nearbyPeers)
        log(QStringLiteral("[Presence:App] 附近设备数据流开始订阅"));
    for (;;) {
        while (alive && !_running && !_disposed) {
            if (!co_await out.wait(_stateChanged))
                co_return;
        }
        if (!alive || _disposed || out.isCancelled())
            co_return;
        const quint64 generation = _presenceGeneration.current();
        const U64 id = co_await runningEngine();
        if (!alive || out.isCancelled())
            co_return;
        if (!isCurrent(generation))
            continue;
        if (kind == WatchKind::nearbyPeers)
            log(QStringLiteral("[Presence:App] 附近设备数据流已连接 引擎：引擎代次=") + QString::number(generation));
        core::Subscription<Raw> engineItems = core::subscribeGenerator(open(id));
        std::exception_ptr failure;
        try {
            while (std::optional<Raw> raw = co_await out.next(engineItems)) {
                if (!alive || !isCurrent(generation))
                    break;
                // Quick Texts are tested before mapping only; lists again after their trust lookups.
                std::optional<Item> mapped = co_await map(std::move(*raw));
                if (!alive || out.isCancelled())
                    co_return;
                if (kind != WatchKind::quickTexts && !isCurrent(generation))
                    break;
                if (!mapped)
                    continue; // logged by the mapping; one bad item never ends the stream
                Item item = std::move(*mapped);
                if (kind == WatchKind::nearbyPeers) {
                    if constexpr (std::is_same_v<Item, QList<NearbyPeer>>)
                        log(QStringLiteral("[Presence:App] 收到 引擎 附近设备快照：设备数=") + QString::number(item.size())
                            + QStringLiteral(" 引擎代次=") + QString::number(generation));
                }
                if (!out.deliver(std::move(item)))
                    co_return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        engineItems.cancel();
        if (!alive || out.isCancelled())
            co_return;
        if (failure) {
            // A stopped or replaced engine's failure is dropped like its items: the listener
            // follows the next start. Only the current engine's failure ends the stream.
            if (!isCurrent(generation))
                continue;
            rethrowStreamFailure(failure);
        }
    }
}

core::Subscription<QList<NearbyPeer>> EnginePeerPresenceRepository::watchNearbyPeers()
{
    using Item = QList<NearbyPeer>;
    return core::subscribe<Item>([this](core::StreamWriter<Item> out) {
        return watchLoop<QList<engine::NearbyPeerDto>, Item>(
            std::move(out), WatchKind::nearbyPeers, [this](U64 id) { return _api.watchNearbyPeers(id); },
            [this](QList<engine::NearbyPeerDto> raw) { return nearbyPeersOf(std::move(raw)); });
    });
}

core::Subscription<QList<IncomingTransferOffer>> EnginePeerPresenceRepository::watchIncomingOffers()
{
    using Item = QList<IncomingTransferOffer>;
    return core::subscribe<Item>([this](core::StreamWriter<Item> out) {
        return watchLoop<QList<engine::IncomingTransferOfferDto>, Item>(
            std::move(out), WatchKind::incomingOffers, [this](U64 id) { return _api.watchIncomingOffers(id); },
            [this](QList<engine::IncomingTransferOfferDto> raw) { return incomingOffersOf(std::move(raw)); });
    });
}

core::Subscription<IncomingQuickText> EnginePeerPresenceRepository::watchIncomingQuickTexts()
{
    return core::subscribe<IncomingQuickText>([this](core::StreamWriter<IncomingQuickText> out) {
        return watchLoop<engine::IncomingQuickTextDto, IncomingQuickText>(
            std::move(out), WatchKind::quickTexts, [this](U64 id) { return _api.watchIncomingQuickTexts(id); },
            [this](engine::IncomingQuickTextDto raw) { return incomingQuickTextFrom(std::move(raw)); });
    });
}

QCoro::Task<TransferCapability> EnginePeerPresenceRepository::sendOffer(TransferFile file, NearbyPeer peer)
{
    if (_disposed)
        throw disposedError();
    const quint64 offerGeneration = _offerGeneration.current();
    std::optional<engine::TransferFolderDto> folder;
    if (file.kind == TransferSourceKind::folder) {
        if (file.files.size() >= kBackgroundFolderMapperThreshold) {
            QThreadPool pool;
            pool.setMaxThreadCount(1);
            pool.setObjectName(QStringLiteral("presence-folder-mapper"));
            QFuture<engine::TransferFolderDto> work = QtConcurrent::run(&pool, [file] { return transferFolderDtoOf(file); });
            folder = co_await work;
        } else {
            folder = transferFolderDtoOf(file);
        }
    }
    if (!_offerGeneration.isCurrent(offerGeneration))
        throw core::PlatformException(QStringLiteral("cancelled"), QStringLiteral("发送请求已取消。"));
    const U64 id = co_await runningEngine();
    const QString transferId = file.transferId.value_or(QUuid::createUuid().toString(QUuid::Id128));
    const engine::TransferCapabilityDto capability =
        co_await mapped(_api.sendOffer(id, nearbyPeerDtoOf(peer), transferId, file.resumeRequested, file.sourceToken,
                                       file.displayName, file.sizeBytes, file.mediaType, folder));
    co_return transferCapabilityOf(capability);
}

QCoro::Task<void> EnginePeerPresenceRepository::cancelOutgoingOffer()
{
    _offerGeneration.invalidate();
    const U64 id = co_await runningEngine();
    co_await mapped(_api.cancelOutgoingOffer(id));
}

QCoro::Task<TransferCapability> EnginePeerPresenceRepository::acceptOffer(ReceiveDestination destination,
                                                                          QString offerId)
{
    const U64 id = co_await runningEngine();
    const engine::TransferCapabilityDto capability = co_await mapped(
        _api.acceptOffer(id, offerId, destination.destinationToken, commitProfileDtoOf(destination.commitProfile),
                         platformCallback()));
    co_return transferCapabilityOf(capability);
}

QCoro::Task<void> EnginePeerPresenceRepository::rejectOffer(QString offerId)
{
    const U64 id = co_await runningEngine();
    co_await mapped(_api.rejectOffer(id, offerId));
}

QCoro::Task<void> EnginePeerPresenceRepository::sendQuickText(NearbyPeer peer, QString text)
{
    const U64 id = co_await runningEngine();
    co_await mapped(_api.sendQuickText(id, nearbyPeerDtoOf(peer), text));
}

QCoro::Task<void> EnginePeerPresenceRepository::dispose()
{
    // A second call, also one made while the first still runs, only waits for the first.
    if (_disposal) {
        channel::OneShotEvent first = *_disposal;
        co_await first;
        co_return;
    }
    channel::OneShotEvent done;
    _disposal = done;
    struct Done {
        channel::OneShotEvent event;
        ~Done() { event.set({}); }
    } markDone{done};
    _browsingRequested = false;
    std::exception_ptr failure;
    try {
        co_await stopPresence();
    } catch (...) {
        failure = std::current_exception();
    }
    _disposed = true;
    _presenceGeneration.invalidate();
    raiseState();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace wendro::peer_transfer
