#include "modules/device_groups/services/device_directory_coordinator.h"

#include "core/error_reporter.h"
#include "modules/device_groups/services/device_groups_log.h"

namespace wendro::device_groups {

namespace {

// The failure's text for the log; a directory refusal with its code.
QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceGroupFailure &failure) {
        return failure.toString();
    } catch (...) {
        return core::describeException(std::current_exception());
    }
}

QString signatureOf(const peer_transfer::NearbyPeer &peer)
{
    return peer.displayName + QChar(u'\0') + peer_transfer::peerPlatformName(peer.platform);
}

} // namespace

DeviceDirectoryCoordinator::DeviceDirectoryCoordinator(std::shared_ptr<DeviceGroupRepository> repository,
                                                       std::shared_ptr<peer_transfer::PeerTrustStore> trustStore,
                                                       std::shared_ptr<peer_transfer::PeerPresenceRepository> presence,
                                                       Clock clock)
    : _repository(std::move(repository)), _trustStore(std::move(trustStore)), _presence(std::move(presence)),
      _clock(std::move(clock))
{
    if (!_clock)
        _clock = &core::systemTime;
}

// The listening loop resumes inside the cancellation with nothing and ends without touching
// the coordinator; queued steps hold what they use themselves.
DeviceDirectoryCoordinator::~DeviceDirectoryCoordinator()
{
    _scope.end();
    _nearby.cancel();
}

void DeviceDirectoryCoordinator::start()
{
    if (!_scope.isOpen() || _started)
        return;
    _started = true;
    // Queued before the first nearby list, so the trusted peers are written first.
    enqueue([repository = _repository, trustStore = _trustStore]() -> QCoro::Task<void> {
        co_await repository->initialize();
        QList<peer_transfer::TrustedPeerIdentity> accepted = co_await trustStore->loadAcceptedPeers();
        QCoro::Task<void> import = repository->importTrustedDevices(std::move(accepted));
        co_await std::move(import);
    });
    try {
        _nearby = _presence->watchNearbyPeers();
    } catch (...) {
        qCWarning(lcDeviceGroups).noquote()
            << QStringLiteral("[DeviceGroups] 在线设备目录同步失败：%1").arg(describe(std::current_exception()));
        return;
    }
    _scope.spawn(listen(), QStringLiteral("DeviceDirectoryCoordinator.listen"));
}

QCoro::Task<void> DeviceDirectoryCoordinator::listen()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        while (std::optional<QList<peer_transfer::NearbyPeer>> peers = co_await _nearby.next()) {
            if (!alive)
                co_return;
            handleNearbyPeers(*peers);
        }
    } catch (...) {
        // Nothing subscribes again after the stream failed.
        qCWarning(lcDeviceGroups).noquote()
            << QStringLiteral("[DeviceGroups] 在线设备目录同步失败：%1").arg(describe(std::current_exception()));
    }
}

void DeviceDirectoryCoordinator::handleNearbyPeers(const QList<peer_transfer::NearbyPeer> &peers)
{
    if (!_scope.isOpen() || peers.isEmpty())
        return;
    const QDateTime now = _clock();
    QList<peer_transfer::NearbyPeer> batch;
    for (const peer_transfer::NearbyPeer &peer : peers) {
        const QString key = peer.deviceId.toLower();
        const QString signature = signatureOf(peer);
        const auto signatureAt = _lastSignatures.constFind(key);
        const auto writtenAt = _lastWrittenAt.constFind(key);
        if (signatureAt != _lastSignatures.constEnd() && *signatureAt == signature
            && writtenAt != _lastWrittenAt.constEnd() && writtenAt->msecsTo(now) < kRewriteAfterMs)
            continue;
        // Recorded when queued, whatever the write's outcome.
        _lastSignatures.insert(key, signature);
        _lastWrittenAt.insert(key, now);
        batch.append(peer);
    }
    if (batch.isEmpty())
        return;
    enqueue([repository = _repository, batch = std::move(batch)]() -> QCoro::Task<void> {
        QCoro::Task<void> write = repository->upsertNearbyDevices(batch);
        co_await std::move(write);
    });
}

void DeviceDirectoryCoordinator::enqueue(Step step)
{
    QCoro::Task<void> queued = _queue.run([step = std::move(step), alive = _scope.token()]() -> QCoro::Task<void> {
        // A step still waiting when the coordinator was disposed is skipped.
        if (!alive)
            co_return;
        try {
            co_await step();
        } catch (...) {
            qCWarning(lcDeviceGroups).noquote()
                << QStringLiteral("[DeviceGroups] 设备目录写入失败：%1").arg(describe(std::current_exception()));
        }
    });
    _scope.spawn(std::move(queued), QStringLiteral("DeviceDirectoryCoordinator.write"));
}

QCoro::Task<void> DeviceDirectoryCoordinator::dispose()
{
    if (!_scope.isOpen())
        co_return;
    _scope.end();
    _nearby.cancel();
    // The write running now ends; those queued after it are skipped.
    co_await _scope.close();
}

} // namespace wendro::device_groups
