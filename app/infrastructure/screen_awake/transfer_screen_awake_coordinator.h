#pragma once

// Keeps the display awake while a device-to-device transfer runs or a link-share download streams.
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace wendro::peer_transfer {

enum class TransferScreenAwakeSource { peerTransfer, lanShareDownload };

// The host's keep-awake switch (the platform channel's setKeepScreenAwake).
class ScreenAwakePlatform {
public:
    virtual ~ScreenAwakePlatform() = default;
    virtual QCoro::Task<void> setKeepScreenAwake(bool enabled) = 0;
};

class TransferScreenAwakeCoordinator {
public:
    // The shared stream of transfer snapshots of both directions.
    using SnapshotStream = std::function<core::Subscription<TransferSnapshot>()>;

    TransferScreenAwakeCoordinator(SnapshotStream snapshots, std::shared_ptr<ScreenAwakePlatform> platform);
    ~TransferScreenAwakeCoordinator();

    // Listens to the snapshots and sends a first update; once only.
    void start();
    void setSourceActive(TransferScreenAwakeSource source, bool active);
    // Clears the sources and switches keep-awake off; the final switch's failure reaches the caller.
    QCoro::Task<void> dispose();

    bool desired() const { return !_disposed && !_active.empty(); }
    const std::optional<bool> &lastApplied() const { return _lastApplied; }

private:
    QCoro::Task<void> listen();
    void queueUpdate();
    QCoro::Task<void> queuedUpdate();
    QCoro::Task<void> update();
    QCoro::Task<void> updateLoggingPrevious(std::shared_ptr<std::exception_ptr> previous);

    SnapshotStream _snapshots;
    core::Subscription<TransferSnapshot> _snapshotSubscription;
    std::shared_ptr<ScreenAwakePlatform> _platform;
    std::set<TransferScreenAwakeSource> _active;
    std::optional<bool> _lastApplied;
    core::SerialChain _queue;
    // The failure of the last queued step, logged when the next step runs.
    std::shared_ptr<std::exception_ptr> _lastFailure = std::make_shared<std::exception_ptr>();
    bool _listening = false;
    bool _disposed = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
