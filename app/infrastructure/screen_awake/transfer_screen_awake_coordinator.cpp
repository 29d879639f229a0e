#include "transfer_screen_awake_coordinator.h"
#include "infrastructure/screen_awake/screen_awake_logging.h"

#include "core/error_reporter.h"

namespace wendro::peer_transfer {

TransferScreenAwakeCoordinator::TransferScreenAwakeCoordinator(SnapshotStream snapshots,
                                                               std::shared_ptr<ScreenAwakePlatform> platform)
    : _snapshots(std::move(snapshots)), _platform(std::move(platform))
{
}

TransferScreenAwakeCoordinator::~TransferScreenAwakeCoordinator()
{
    _scope.end();
    _disposed = true;
}

void TransferScreenAwakeCoordinator::start()
{
    if (_disposed || _listening)
        return;
    _listening = true;
    _snapshotSubscription = _snapshots();
    _scope.spawn(listen(), QStringLiteral("TransferScreenAwakeCoordinator.listen"));
    queueUpdate();
}

QCoro::Task<void> TransferScreenAwakeCoordinator::listen()
{
    // Ended by dispose (which cancels the subscription) or by the coordinator's destruction;
    // `this` is used only while `alive` says so.
    const core::TaskScope::Token alive = _scope.token();
    try {
        while (std::optional<TransferSnapshot> snapshot = co_await _snapshotSubscription.next()) {
            if (!alive)
                co_return;
            setSourceActive(TransferScreenAwakeSource::peerTransfer, isActiveStage(snapshot->stage));
        }
    } catch (...) {
        if (!alive)
            co_return;
        qCWarning(lcScreenAwake).noquote()
            << QStringLiteral("[ScreenAwake] 传输状态监听失败：") + core::describeException(std::current_exception());
    }
    if (alive)
        setSourceActive(TransferScreenAwakeSource::peerTransfer, false);
}

void TransferScreenAwakeCoordinator::setSourceActive(TransferScreenAwakeSource source, bool active)
{
    if (_disposed)
        return;
    const bool changed = active ? _active.insert(source).second : _active.erase(source) > 0;
    if (changed)
        queueUpdate();
}

void TransferScreenAwakeCoordinator::queueUpdate()
{
    _scope.spawn(queuedUpdate(), QStringLiteral("TransferScreenAwakeCoordinator.update"));
}

QCoro::Task<void> TransferScreenAwakeCoordinator::queuedUpdate()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        // The step runs when its turn comes, which may be after the coordinator went away.
        auto step = [this, alive]() -> QCoro::Task<void> {
            if (alive)
                co_await updateLoggingPrevious(_lastFailure);
        };
        QCoro::Task<void> queued = _queue.run(std::move(step));
        co_await std::move(queued);
    } catch (...) {
        if (alive)
            *_lastFailure = std::current_exception();
    }
}

QCoro::Task<void> TransferScreenAwakeCoordinator::updateLoggingPrevious(std::shared_ptr<std::exception_ptr> previous)
{
    if (*previous) {
        qCWarning(lcScreenAwake).noquote()
            << QStringLiteral("[ScreenAwake] 屏幕唤醒状态切换失败：") + core::describeException(*previous);
        *previous = nullptr;
    }
    co_await update();
}

QCoro::Task<void> TransferScreenAwakeCoordinator::update()
{
    const core::TaskScope::Token alive = _scope.token();
    for (;;) {
        const bool wanted = desired();
        if (_lastApplied == wanted)
            co_return;
        co_await _platform->setKeepScreenAwake(wanted);
        if (!alive)
            co_return;
        _lastApplied = wanted;
    }
}

QCoro::Task<void> TransferScreenAwakeCoordinator::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    _snapshotSubscription.cancel();
    _active.clear();
    auto step = [this, alive = _scope.token()]() -> QCoro::Task<void> {
        if (alive)
            co_await updateLoggingPrevious(_lastFailure);
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<void> queued = _queue.run(std::move(step));
        co_await std::move(queued);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every update queued before has run; the work started here ends with it.
    co_await _scope.close();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace wendro::peer_transfer
