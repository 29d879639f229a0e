#pragma once

// Keeps the known devices of the directory filled without any user action: at start it imports
// every peer the user accepted (the trust store), then it stores each device the presence stream
// reports nearby. A device reported again with the same name and platform is written again only
// after five minutes. Every write goes through one queue, one at a time in the order queued; a
// failed write is logged and never stops the next one. Nothing fails out of the coordinator.
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/peer_trust_store.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>

namespace wendro::device_groups {

class DeviceDirectoryCoordinator {
public:
    using Clock = core::WallClock;
    // How long an unchanged device is not written again.
    static constexpr qint64 kRewriteAfterMs = 5 * 60 * 1000;

    // Without a clock the system clock.
    DeviceDirectoryCoordinator(std::shared_ptr<DeviceGroupRepository> repository,
                               std::shared_ptr<peer_transfer::PeerTrustStore> trustStore,
                               std::shared_ptr<peer_transfer::PeerPresenceRepository> presence, Clock clock = {});
    ~DeviceDirectoryCoordinator();
    DeviceDirectoryCoordinator(const DeviceDirectoryCoordinator &) = delete;
    DeviceDirectoryCoordinator &operator=(const DeviceDirectoryCoordinator &) = delete;

    // Queues the trusted-peer import, then listens to the nearby devices. Once only; nothing
    // after dispose.
    void start();
    // Stops listening and waits for the write running now; the queued ones after it are
    // skipped. Once only.
    QCoro::Task<void> dispose();

    bool isStarted() const { return _started; }
    bool isDisposed() const { return !_scope.isOpen(); }
    // Completes once every write queued so far has ended (ran or was skipped).
    QCoro::Task<void> idle() { return _queue.idle(); }

private:
    using Step = std::function<QCoro::Task<void>()>;

    void enqueue(Step step);
    QCoro::Task<void> listen();
    void handleNearbyPeers(const QList<peer_transfer::NearbyPeer> &peers);

    std::shared_ptr<DeviceGroupRepository> _repository;
    std::shared_ptr<peer_transfer::PeerTrustStore> _trustStore;
    std::shared_ptr<peer_transfer::PeerPresenceRepository> _presence;
    Clock _clock;
    // By lower-cased device id: the name and platform last queued, and when.
    QHash<QString, QString> _lastSignatures;
    QHash<QString, QDateTime> _lastWrittenAt;
    core::SerialChain _queue;
    core::Subscription<QList<peer_transfer::NearbyPeer>> _nearby;
    bool _started = false;
    // The listening loop and the queued writes; a write still waiting when its token ended is
    // skipped.
    core::TaskScope _scope;
};

} // namespace wendro::device_groups
