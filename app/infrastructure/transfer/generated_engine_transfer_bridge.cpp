#include "infrastructure/transfer/generated_engine_transfer_bridge.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "engine/engine_errors.h"
#include "infrastructure/transfer/engine_record_mapping.h"
#include "l10n/transfer_error_messages.h"

#include <QCoroTimer>

#include <chrono>

namespace wendro::peer_transfer {

GeneratedEngineTransferBridge::GeneratedEngineTransferBridge(NativeTransferPlatform &platform, engine::EngineBridgeApi &api)
    : _platform(platform), _api(api)
{
}

GeneratedEngineTransferBridge::~GeneratedEngineTransferBridge()
{
    _scope.end();
}

namespace {

// Asks the engine for the session on the next turn of the event loop, so that no reader ever
// calls into the engine from its own synchronous code (the composition root wires every reader
// in one go, before the engine may be asked anything). `api` by reference: it outlives the
// bridge, and is asked only once the token says the bridge is still there.
QCoro::Task<void> createSessionEngine(engine::EngineBridgeApi &api, channel::OneShot<engine::U64> slot,
                                      core::TaskScope::Token alive)
{
    const QString gone = QStringLiteral("the transfer bridge was destroyed before its session engine was created");
    try {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!alive)
            throw core::StateError(gone);
        const engine::U64 id = co_await api.createTransferSessionEngine();
        slot.set(id);
    } catch (...) {
        slot.fail(std::current_exception());
    }
}

} // namespace

QCoro::Task<engine::U64> GeneratedEngineTransferBridge::engineId()
{
    if (!_engineId) {
        channel::OneShot<engine::U64> pending;
        _engineId = pending;
        _scope.spawn(createSessionEngine(_api, pending, _scope.token()), QStringLiteral("create transfer session engine"));
    }
    channel::OneShot<engine::U64> id = *_engineId;
    co_return co_await id;
}

std::function<QCoro::Task<engine::U64>()> GeneratedEngineTransferBridge::engineIdProvider()
{
    return [this] { return engineId(); };
}

core::Subscription<TransferSnapshot> GeneratedEngineTransferBridge::watch()
{
    return core::subscribe<TransferSnapshot>(
        [this](core::StreamWriter<TransferSnapshot> out) { return watchLoop(std::move(out)); });
}

QCoro::Task<void> GeneratedEngineTransferBridge::watchLoop(core::StreamWriter<TransferSnapshot> out)
{
    std::optional<engine::TransferApiError> failure;
    try {
        const engine::U64 id = co_await engineId();
        if (out.isCancelled())
            co_return;
        core::Subscription<engine::TransferSnapshotDto> snapshots = core::subscribeGenerator(_api.watchSnapshots(id));
        while (std::optional<engine::TransferSnapshotDto> snapshot = co_await out.next(snapshots)) {
            if (!out.deliver(transferSnapshotOf(*snapshot)))
                co_return;
        }
    } catch (const engine::TransferApiException &e) {
        failure = e.error();
    }
    if (failure)
        out.deliver(failedSnapshotOf(*failure));
}

QCoro::Task<void> GeneratedEngineTransferBridge::cancel()
{
    const engine::U64 id = co_await engineId();
    std::optional<engine::TransferApiError> failure;
    try {
        co_await _api.cancel(id);
    } catch (const engine::TransferApiException &e) {
        failure = e.error();
    }
    if (failure)
        throw platformErrorOf(*failure);
}

QCoro::Task<void> GeneratedEngineTransferBridge::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    const engine::U64 id = co_await engineId();
    std::optional<engine::TransferApiError> failure;
    try {
        co_await _api.dispose(id);
    } catch (const engine::TransferApiException &e) {
        failure = e.error();
    }
    // The creation gave its id above, so it has ended or is about to.
    co_await _scope.close();
    if (failure)
        throw platformErrorOf(*failure);
}

QCoro::Task<void> GeneratedEngineTransferBridge::releaseSource(TransferFile file)
{
    PlatformOperationDto operation = PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, file.sourceToken);
    const PlatformOperationResultDto result = co_await _platform.dispatch(std::move(operation));
    if (!result.errorCode)
        co_return;
    const QString code = stableErrorCodeText(*result.errorCode);
    channel::ChannelMap details;
    details.insert(QStringLiteral("retryable"), result.retryable);
    details.insert(QStringLiteral("tokenConsumed"), true);
    throw core::PlatformException(code, l10n::transferErrorMessage(code), std::move(details));
}

} // namespace wendro::peer_transfer
