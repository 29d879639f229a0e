#pragma once

// The device directory in "<application data>/databases/device_groups.sqlite3" at schema
// version 1. Every statement runs on the shared database worker (the one the transfer history uses) with
// its values bound as parameters; results and refusals come back to the UI thread, where the
// refusals get their texts in the language current at that moment.
// QCoro first: moc cannot read <coroutine> unless QCoro included it.
#include <QCoroTask>

#include "infrastructure/device_directory/device_group_repository.h"

// moc needs none of these declarations.
#ifndef Q_MOC_RUN
#include "core/clock.h"
#include "core/database/database_worker.h"
#include "core/database/sqlite_store.h"
#endif

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace SQLite {
class Database;
}
namespace wendro::core {
struct SqliteSchema;
}

namespace wendro::device_groups {

class SqliteDeviceGroupRepository : public DeviceGroupRepository {
    Q_OBJECT
public:
    static constexpr int kSchemaVersion = 1;
    static constexpr const char *kFileName = "device_groups.sqlite3";
    static constexpr const char *kDefaultGroupStoredName = "默认组";

    // Every time the repository writes comes from it.
    using Clock = core::WallClock;
    // Answers whether a public key belongs to a device id (the engine's identity check).
    using IdentityVerifier = std::function<QCoro::Task<bool>(QString deviceId, QByteArray publicKey)>;

    // Without a verifier the engine's verifyDeviceIdentity answers; without a clock the system
    // clock. `filePath` is where the file lies; by default in the application's databases folder.
    explicit SqliteDeviceGroupRepository(std::shared_ptr<core::DatabaseWorker> worker, IdentityVerifier verifier = {},
                                         Clock clock = {}, QString filePath = defaultFilePath());
    ~SqliteDeviceGroupRepository() override;

    static QString defaultFilePath();
    // The creation of a new file, its default group created at `createdAtMs`.
    static core::SqliteSchema schema(qint64 createdAtMs);
    static QString disposedMessage() { return QStringLiteral("Device group repository has been disposed"); }

    QCoro::Task<void> initialize() override;
    QCoro::Task<QList<DeviceGroup>> loadGroups() override;
    QCoro::Task<QList<KnownDevice>> loadKnownDevices() override;
    QCoro::Task<QList<DeviceGroupMember>> loadMembers(QString groupId) override;
    QCoro::Task<DeviceGroup> createGroup(QString name) override;
    QCoro::Task<void> renameGroup(QString groupId, QString name) override;
    QCoro::Task<void> deleteGroup(QString groupId) override;
    QCoro::Task<void> addMembers(QString groupId, QStringList deviceIds) override;
    QCoro::Task<void> removeMember(QString groupId, QString deviceId) override;
    QCoro::Task<void> upsertNearbyDevices(QList<peer_transfer::NearbyPeer> peers) override;
    QCoro::Task<void> importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity> identities) override;
    QCoro::Task<std::optional<QString>> takeDamagedFileMovedAside() override;
    QCoro::Task<void> dispose() override;

    bool changesOpen() const override { return _store.changesOpen(); }
    const QString &filePath() const { return _store.filePath(); }

    // One row to write into known_devices.
    struct StoredIdentity {
        QString deviceId; // lower case
        QByteArray publicKey;
        QString displayName;
        std::optional<peer_transfer::PeerPlatform> platform;
        KnownDeviceSource source = KnownDeviceSource::discovered;
        qint64 seenAtMs = 0;
    };

private:
    using Refusal = std::optional<DeviceGroupFailureCode>;
    // The group a write names, read inside the write's transaction.
    struct TargetGroup;

    // One write of the file: `step` runs on the worker inside an immediate transaction, which
    // commits unless the step refuses. A refusal reaches the caller as a DeviceGroupFailure; a
    // committed write sends one change event.
    QCoro::Task<void> write(std::function<Refusal(SQLite::Database &database)> step);
    // A write of the group `groupId`, refused as group_not_found when there is no such group.
    QCoro::Task<void> writeGroup(QString groupId, std::function<Refusal(const TargetGroup &group)> step);
    QCoro::Task<void> verifyIdentity(QString deviceId, QByteArray publicKey);
    QCoro::Task<void> storeIdentities(QList<StoredIdentity> identities);
    qint64 nowMs() const;

    IdentityVerifier _verifier;
    Clock _clock;
    core::SqliteStore _store;
};

} // namespace wendro::device_groups
