#include "modules/device_groups/services/sqlite_device_group_repository.h"

#include "core/database/sqlite_database.h"
#include "core/errors.h"
#include "engine/engine_bridge_api.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <QHash>
#include <QSet>
#include <QUuid>

#include <array>
#include <string>
#include <vector>

namespace wendro::device_groups {

// Calls that take objects by value are made in a statement of their own and their task awaited
// after: g++ 12 destroys such arguments twice when the call sits inside a co_await expression.

namespace {

using peer_transfer::PeerPlatform;

const char *const kCreateKnownDevices =
    "CREATE TABLE known_devices ("
    "device_id TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "public_key BLOB NOT NULL CHECK (length(public_key) = 32), "
    "display_name TEXT NOT NULL, "
    "platform TEXT CHECK (platform IS NULL OR platform IN ('android', 'ios', 'macos', 'windows', 'linux')), "
    "source TEXT NOT NULL CHECK (source IN ('discovered', 'trusted')), "
    "first_seen_at_ms INTEGER NOT NULL, "
    "last_seen_at_ms INTEGER NOT NULL)";
const char *const kCreateKnownDevicesIndex =
    "CREATE INDEX known_devices_last_seen_idx ON known_devices (last_seen_at_ms DESC)";
const char *const kCreateGroups =
    "CREATE TABLE device_groups ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "name TEXT NOT NULL, "
    "is_default INTEGER NOT NULL CHECK (is_default IN (0, 1)), "
    "created_at_ms INTEGER NOT NULL, "
    "updated_at_ms INTEGER NOT NULL)";
const char *const kCreateGroupsNameIndex =
    "CREATE UNIQUE INDEX device_groups_name_idx ON device_groups (name COLLATE NOCASE)";
const char *const kCreateGroupsDefaultIndex =
    "CREATE UNIQUE INDEX device_groups_default_idx ON device_groups (is_default) WHERE is_default = 1";
const char *const kCreateMembers =
    "CREATE TABLE device_group_members ("
    "group_id TEXT NOT NULL, "
    "device_id TEXT NOT NULL COLLATE NOCASE, "
    "added_at_ms INTEGER NOT NULL, "
    "PRIMARY KEY (group_id, device_id), "
    "FOREIGN KEY (group_id) REFERENCES device_groups (id) ON DELETE CASCADE, "
    "FOREIGN KEY (device_id) REFERENCES known_devices (device_id) ON DELETE CASCADE)";
const char *const kCreateMembersIndex =
    "CREATE INDEX device_group_members_device_idx ON device_group_members (device_id)";
const char *const kInsertGroup =
    "INSERT INTO device_groups (id, name, is_default, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?)";

const char *const kLoadGroups =
    "SELECT g.id, g.name, g.is_default, COUNT(m.device_id) AS member_count, g.created_at_ms, g.updated_at_ms "
    "FROM device_groups g LEFT JOIN device_group_members m ON m.group_id = g.id "
    "GROUP BY g.id ORDER BY g.is_default DESC, g.updated_at_ms DESC, g.name COLLATE NOCASE ASC";
const char *const kDeviceColumns =
    "d.device_id, d.public_key, d.display_name, d.platform, d.source, d.first_seen_at_ms, d.last_seen_at_ms";
const char *const kSelectGroup = "SELECT is_default FROM device_groups WHERE id = ? LIMIT 1";
const char *const kNameTaken = "SELECT id FROM device_groups WHERE name = ? COLLATE NOCASE LIMIT 1";
const char *const kNameTakenByOther =
    "SELECT id FROM device_groups WHERE name = ? COLLATE NOCASE AND id <> ? LIMIT 1";
const char *const kRenameGroup = "UPDATE device_groups SET name = ?, updated_at_ms = ? WHERE id = ?";
const char *const kDeleteGroup = "DELETE FROM device_groups WHERE id = ?";
const char *const kTouchGroup = "UPDATE device_groups SET updated_at_ms = ? WHERE id = ?";
const char *const kInsertMember =
    "INSERT OR IGNORE INTO device_group_members (group_id, device_id, added_at_ms) VALUES (?, ?, ?)";
const char *const kDeleteMember = "DELETE FROM device_group_members WHERE group_id = ? AND device_id = ?";
// A discovered device keeps the name it last announced; a trusted import never renames it.
const char *const kUpsertDevice =
    "INSERT INTO known_devices (device_id, public_key, display_name, platform, source, first_seen_at_ms, "
    "last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
    "ON CONFLICT (device_id) DO UPDATE SET "
    "public_key = excluded.public_key, "
    "display_name = CASE WHEN excluded.source = 'discovered' OR known_devices.source <> 'discovered' "
    "THEN excluded.display_name ELSE known_devices.display_name END, "
    "platform = COALESCE(excluded.platform, known_devices.platform), "
    "source = CASE WHEN excluded.source = 'discovered' THEN 'discovered' ELSE known_devices.source END, "
    "last_seen_at_ms = MAX(known_devices.last_seen_at_ms, excluded.last_seen_at_ms)";

constexpr std::array<PeerPlatform, 5> kPlatforms = {PeerPlatform::android, PeerPlatform::ios, PeerPlatform::macos,
                                                    PeerPlatform::windows, PeerPlatform::linux};

std::optional<PeerPlatform> platformFromName(const QString &name)
{
    for (PeerPlatform platform : kPlatforms) {
        if (peer_transfer::peerPlatformName(platform) == name)
            return platform;
    }
    return std::nullopt;
}

std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

QString textOf(const SQLite::Column &column)
{
    return QString::fromUtf8(column.getText(), column.getBytes());
}

QDateTime timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// The known device in the columns of kDeviceColumns from `first` on; nothing for a row that
// cannot be read.
std::optional<KnownDevice> readDevice(SQLite::Statement &row, int first)
{
    const SQLite::Column id = row.getColumn(first);
    const SQLite::Column key = row.getColumn(first + 1);
    const SQLite::Column name = row.getColumn(first + 2);
    const SQLite::Column platform = row.getColumn(first + 3);
    const SQLite::Column source = row.getColumn(first + 4);
    const SQLite::Column firstSeen = row.getColumn(first + 5);
    const SQLite::Column lastSeen = row.getColumn(first + 6);
    if (id.getType() != SQLITE_TEXT || name.getType() != SQLITE_TEXT || key.getType() != SQLITE_BLOB
        || key.getBytes() != 32 || firstSeen.getType() != SQLITE_INTEGER || lastSeen.getType() != SQLITE_INTEGER
        || source.getType() != SQLITE_TEXT)
        return std::nullopt;
    KnownDevice device;
    device.displayName = textOf(name);
    if (device.displayName.trimmed().isEmpty())
        return std::nullopt;
    const std::optional<KnownDeviceSource> sourceValue = knownDeviceSourceFromName(textOf(source));
    if (!sourceValue)
        return std::nullopt;
    device.deviceId = textOf(id);
    device.publicKey = QByteArray(static_cast<const char *>(key.getBlob()), key.getBytes());
    device.platform = platform.getType() == SQLITE_TEXT ? platformFromName(textOf(platform)) : std::nullopt;
    device.source = *sourceValue;
    device.firstSeenAt = timeOf(firstSeen.getInt64());
    device.lastSeenAt = timeOf(lastSeen.getInt64());
    return device;
}

// The group's is_default value; nothing when there is no group of that id.
std::optional<bool> findGroup(SQLite::Database &database, const std::string &groupId)
{
    SQLite::Statement query(database, kSelectGroup);
    query.bind(1, groupId);
    if (!query.executeStep())
        return std::nullopt;
    const SQLite::Column isDefault = query.getColumn(0);
    return isDefault.getType() == SQLITE_INTEGER && isDefault.getInt64() == 1;
}

bool nameTaken(SQLite::Database &database, const std::string &name, const std::string *exceptGroupId)
{
    SQLite::Statement query(database, exceptGroupId ? kNameTakenByOther : kNameTaken);
    query.bind(1, name);
    if (exceptGroupId)
        query.bind(2, *exceptGroupId);
    return query.executeStep();
}

QString newGroupId()
{
    // A random (version 4) UUID in its canonical lower-case form.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

struct SqliteDeviceGroupRepository::TargetGroup {
    SQLite::Database &database;
    const std::string &id;
    bool isDefault;

    // Sets the group's updated_at_ms to `atMs`.
    void touch(qint64 atMs) const
    {
        SQLite::Statement update(database, kTouchGroup);
        update.bind(1, std::int64_t(atMs));
        update.bind(2, id);
        update.exec();
    }
};

SqliteDeviceGroupRepository::SqliteDeviceGroupRepository(std::shared_ptr<core::DatabaseWorker> worker,
                                                         IdentityVerifier verifier, Clock clock, QString filePath)
    : _verifier(std::move(verifier)), _clock(std::move(clock)),
      _store(std::move(worker),
             {std::move(filePath), [this] { return schema(nowMs()); }, QStringLiteral("[DeviceGroups]"), disposedMessage(),
              QStringLiteral("SqliteDeviceGroupRepository.open")},
             {this, [this] { Q_EMIT changes(); }, [this] { Q_EMIT changesClosed(); }})
{
    if (!_verifier)
        _verifier = [](QString deviceId, QByteArray key) { return engine::verifyDeviceIdentity(deviceId, key); };
    if (!_clock)
        _clock = [] { return QDateTime::currentDateTime(); };
}

SqliteDeviceGroupRepository::~SqliteDeviceGroupRepository() = default;

QString SqliteDeviceGroupRepository::defaultFilePath()
{
    return core::applicationDatabasePath(QString::fromLatin1(kFileName));
}

core::SqliteSchema SqliteDeviceGroupRepository::schema(qint64 createdAtMs)
{
    core::SqliteSchema schema;
    schema.version = kSchemaVersion;
    // The opening refuses any recorded version but 0 and 1 before this runs, so it only ever
    // creates a new file.
    schema.migrate = [createdAtMs](SQLite::Database &database, int recordedVersion) {
        if (recordedVersion != 0)
            return;
        database.exec(kCreateKnownDevices);
        database.exec(kCreateKnownDevicesIndex);
        database.exec(kCreateGroups);
        database.exec(kCreateGroupsNameIndex);
        database.exec(kCreateGroupsDefaultIndex);
        database.exec(kCreateMembers);
        database.exec(kCreateMembersIndex);
        SQLite::Statement seed(database, kInsertGroup);
        seed.bind(1, DeviceGroup::kDefaultId);
        seed.bind(2, kDefaultGroupStoredName);
        seed.bind(3, 1);
        seed.bind(4, std::int64_t(createdAtMs));
        seed.bind(5, std::int64_t(createdAtMs));
        seed.exec();
    };
    return schema;
}

qint64 SqliteDeviceGroupRepository::nowMs() const
{
    return _clock().toMSecsSinceEpoch();
}

QCoro::Task<void> SqliteDeviceGroupRepository::initialize()
{
    return _store.open();
}

QCoro::Task<std::optional<QString>> SqliteDeviceGroupRepository::takeDamagedFileMovedAside()
{
    return _store.takeDamagedFileMovedAside();
}

QCoro::Task<QList<DeviceGroup>> SqliteDeviceGroupRepository::loadGroups()
{
    QCoro::Task<QList<DeviceGroup>> task = _store.run([](SQLite::Database &database) {
        SQLite::Statement query(database, kLoadGroups);
        QList<DeviceGroup> groups;
        while (query.executeStep()) {
            const SQLite::Column id = query.getColumn(0);
            const SQLite::Column name = query.getColumn(1);
            const SQLite::Column isDefault = query.getColumn(2);
            const SQLite::Column count = query.getColumn(3);
            const SQLite::Column created = query.getColumn(4);
            const SQLite::Column updated = query.getColumn(5);
            if (id.getType() != SQLITE_TEXT || name.getType() != SQLITE_TEXT || count.getType() != SQLITE_INTEGER
                || created.getType() != SQLITE_INTEGER || updated.getType() != SQLITE_INTEGER)
                throw core::FormatException(QStringLiteral("invalid device group row"));
            DeviceGroup group;
            group.id = textOf(id);
            group.name = textOf(name);
            group.isDefault = isDefault.getType() == SQLITE_INTEGER && isDefault.getInt64() == 1;
            group.memberCount = int(count.getInt64());
            group.createdAt = timeOf(created.getInt64());
            group.updatedAt = timeOf(updated.getInt64());
            groups.append(std::move(group));
        }
        return groups;
    });
    QList<DeviceGroup> groups = co_await std::move(task);
    co_return groups;
}

QCoro::Task<QList<KnownDevice>> SqliteDeviceGroupRepository::loadKnownDevices()
{
    QCoro::Task<QList<KnownDevice>> task = _store.run([](SQLite::Database &database) {
        SQLite::Statement query(database,
                                std::string("SELECT ") + kDeviceColumns
                                    + " FROM known_devices d ORDER BY d.last_seen_at_ms DESC, "
                                      "d.display_name COLLATE NOCASE");
        QList<KnownDevice> devices;
        while (query.executeStep()) {
            if (std::optional<KnownDevice> device = readDevice(query, 0))
                devices.append(std::move(*device));
        }
        return devices;
    });
    QList<KnownDevice> devices = co_await std::move(task);
    co_return devices;
}

QCoro::Task<QList<DeviceGroupMember>> SqliteDeviceGroupRepository::loadMembers(QString groupId)
{
    QCoro::Task<QList<DeviceGroupMember>> task = _store.run([groupId = utf8(groupId)](SQLite::Database &database) {
        SQLite::Statement query(database,
                                std::string("SELECT ") + kDeviceColumns
                                    + ", m.added_at_ms FROM device_group_members m "
                                      "JOIN known_devices d ON d.device_id = m.device_id WHERE m.group_id = ? "
                                      "ORDER BY d.display_name COLLATE NOCASE, d.last_seen_at_ms DESC");
        query.bind(1, groupId);
        QList<DeviceGroupMember> members;
        while (query.executeStep()) {
            const SQLite::Column addedAt = query.getColumn(7);
            if (addedAt.getType() != SQLITE_INTEGER)
                continue;
            if (std::optional<KnownDevice> device = readDevice(query, 0))
                members.append(DeviceGroupMember{std::move(*device), timeOf(addedAt.getInt64())});
        }
        return members;
    });
    QList<DeviceGroupMember> members = co_await std::move(task);
    co_return members;
}

QCoro::Task<void> SqliteDeviceGroupRepository::write(std::function<Refusal(SQLite::Database &database)> step)
{
    QCoro::Task<Refusal> task = _store.run([step = std::move(step)](SQLite::Database &database) -> Refusal {
        SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
        const Refusal refusal = step(database);
        // A refused write is rolled back as the transaction goes.
        if (!refusal)
            transaction.commit();
        return refusal;
    });
    const Refusal refusal = co_await std::move(task);
    if (refusal)
        throw DeviceGroupFailure(*refusal);
    _store.notifyChanged();
}

QCoro::Task<void> SqliteDeviceGroupRepository::writeGroup(QString groupId, std::function<Refusal(const TargetGroup &group)> step)
{
    return write([id = utf8(groupId), step = std::move(step)](SQLite::Database &database) -> Refusal {
        const std::optional<bool> isDefault = findGroup(database, id);
        if (!isDefault)
            return DeviceGroupFailureCode::groupNotFound;
        return step(TargetGroup{database, id, *isDefault});
    });
}

QCoro::Task<DeviceGroup> SqliteDeviceGroupRepository::createGroup(QString name)
{
    if (std::optional<QString> problem = DeviceGroupRules::validateName(name))
        throw DeviceGroupFailure(DeviceGroupFailureCode::invalidName, *problem);
    const QString trimmed = name.trimmed();
    const QString id = newGroupId();
    const qint64 now = nowMs();
    QCoro::Task<void> task = write([id = utf8(id), name = utf8(trimmed), now](SQLite::Database &database) -> Refusal {
        if (nameTaken(database, name, nullptr))
            return DeviceGroupFailureCode::duplicateName;
        SQLite::Statement insert(database, kInsertGroup);
        insert.bind(1, id);
        insert.bind(2, name);
        insert.bind(3, 0);
        insert.bind(4, std::int64_t(now));
        insert.bind(5, std::int64_t(now));
        insert.exec();
        return std::nullopt;
    });
    co_await std::move(task);
    co_return DeviceGroup{id, trimmed, false, 0, timeOf(now), timeOf(now)};
}

QCoro::Task<void> SqliteDeviceGroupRepository::renameGroup(QString groupId, QString name)
{
    if (std::optional<QString> problem = DeviceGroupRules::validateName(name))
        throw DeviceGroupFailure(DeviceGroupFailureCode::invalidName, *problem);
    const QString trimmed = name.trimmed();
    const qint64 now = nowMs();
    QCoro::Task<void> task = writeGroup(std::move(groupId), [name = utf8(trimmed), now](const TargetGroup &group) -> Refusal {
        if (nameTaken(group.database, name, &group.id))
            return DeviceGroupFailureCode::duplicateName;
        // The new name and the group's time in one statement.
        SQLite::Statement update(group.database, kRenameGroup);
        update.bind(1, name);
        update.bind(2, std::int64_t(now));
        update.bind(3, group.id);
        update.exec();
        return std::nullopt;
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::deleteGroup(QString groupId)
{
    QCoro::Task<void> task = writeGroup(std::move(groupId), [](const TargetGroup &group) -> Refusal {
        if (group.isDefault)
            return DeviceGroupFailureCode::defaultGroup;
        SQLite::Statement remove(group.database, kDeleteGroup);
        remove.bind(1, group.id);
        remove.exec();
        return std::nullopt;
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::addMembers(QString groupId, QStringList deviceIds)
{
    std::vector<std::string> ids;
    QSet<QString> seen;
    for (const QString &deviceId : deviceIds) {
        const QString lower = deviceId.toLower();
        if (seen.contains(lower))
            continue;
        seen.insert(lower);
        ids.push_back(utf8(lower));
    }
    if (ids.empty())
        co_return;
    const qint64 now = nowMs();
    QCoro::Task<void> task = writeGroup(std::move(groupId), [ids = std::move(ids), now](const TargetGroup &group) -> Refusal {
        std::string placeholders;
        for (std::size_t i = 0; i < ids.size(); ++i)
            placeholders += i == 0 ? "?" : ", ?";
        SQLite::Statement known(group.database, "SELECT device_id FROM known_devices WHERE device_id IN (" + placeholders + ")");
        for (std::size_t i = 0; i < ids.size(); ++i)
            known.bind(int(i) + 1, ids[i]);
        std::size_t found = 0;
        while (known.executeStep())
            ++found;
        if (found < ids.size())
            return DeviceGroupFailureCode::unknownDevice;
        SQLite::Statement insert(group.database, kInsertMember);
        for (const std::string &deviceId : ids) {
            insert.bind(1, group.id);
            insert.bind(2, deviceId);
            insert.bind(3, std::int64_t(now));
            insert.exec();
            insert.reset();
        }
        group.touch(now);
        return std::nullopt;
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::removeMember(QString groupId, QString deviceId)
{
    const qint64 now = nowMs();
    QCoro::Task<void> task =
        writeGroup(std::move(groupId), [deviceId = utf8(deviceId.toLower()), now](const TargetGroup &group) -> Refusal {
            SQLite::Statement remove(group.database, kDeleteMember);
            remove.bind(1, group.id);
            remove.bind(2, deviceId);
            if (remove.exec() > 0)
                group.touch(now);
            return std::nullopt;
        });
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::verifyIdentity(QString deviceId, QByteArray publicKey)
{
    bool matches = false;
    try {
        QCoro::Task<bool> answer = _verifier(std::move(deviceId), std::move(publicKey));
        matches = co_await std::move(answer);
    } catch (const DeviceGroupFailure &) {
        throw;
    } catch (...) {
        throw DeviceGroupFailure(DeviceGroupFailureCode::invalidIdentity);
    }
    if (!matches)
        throw DeviceGroupFailure(DeviceGroupFailureCode::identityMismatch);
}

QCoro::Task<void> SqliteDeviceGroupRepository::storeIdentities(QList<StoredIdentity> entries)
{
    // Every identity is checked before anything is written; the first refusal ends the call.
    for (const StoredIdentity &entry : entries) {
        QCoro::Task<void> check = verifyIdentity(entry.deviceId, entry.publicKey);
        co_await std::move(check);
    }
    // One row per device: a later entry's values in the first entry's place.
    QList<StoredIdentity> rows;
    QHash<QString, qsizetype> positions;
    for (StoredIdentity &entry : entries) {
        const auto at = positions.constFind(entry.deviceId);
        if (at != positions.constEnd()) {
            rows[*at] = std::move(entry);
        } else {
            positions.insert(entry.deviceId, rows.size());
            rows.append(std::move(entry));
        }
    }
    QCoro::Task<void> task = write([rows = std::move(rows)](SQLite::Database &database) -> Refusal {
        SQLite::Statement upsert(database, kUpsertDevice);
        for (const StoredIdentity &row : rows) {
            upsert.bind(1, utf8(row.deviceId));
            upsert.bind(2, row.publicKey.constData(), int(row.publicKey.size()));
            upsert.bind(3, utf8(row.displayName));
            if (row.platform)
                upsert.bind(4, utf8(peer_transfer::peerPlatformName(*row.platform)));
            else
                upsert.bind(4);
            upsert.bind(5, utf8(knownDeviceSourceName(row.source)));
            upsert.bind(6, std::int64_t(row.seenAtMs));
            upsert.exec();
            upsert.reset();
            upsert.clearBindings();
        }
        return std::nullopt;
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::upsertNearbyDevices(QList<peer_transfer::NearbyPeer> peers)
{
    if (peers.isEmpty())
        co_return;
    const qint64 now = nowMs();
    QList<StoredIdentity> entries;
    entries.reserve(peers.size());
    for (const peer_transfer::NearbyPeer &peer : peers) {
        entries.append(StoredIdentity{peer.deviceId.toLower(), QByteArray(peer.publicKey.constData(), peer.publicKey.size()),
                                      peer.displayName, peer.platform, KnownDeviceSource::discovered, now});
    }
    QCoro::Task<void> task = storeIdentities(std::move(entries));
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity> identities)
{
    if (identities.isEmpty())
        co_return;
    QList<StoredIdentity> entries;
    entries.reserve(identities.size());
    for (const peer_transfer::TrustedPeerIdentity &identity : identities) {
        entries.append(StoredIdentity{identity.deviceId.toLower(),
                                      QByteArray(identity.publicKey.constData(), identity.publicKey.size()),
                                      identity.displayName, std::nullopt, KnownDeviceSource::trusted,
                                      identity.acceptedAt.toMSecsSinceEpoch()});
    }
    QCoro::Task<void> task = storeIdentities(std::move(entries));
    co_await std::move(task);
}

QCoro::Task<void> SqliteDeviceGroupRepository::dispose()
{
    return _store.dispose();
}

} // namespace wendro::device_groups
