#pragma once

// The device directory's records and the repository through which they are read. The database
// behind the repository lives in device_groups.sqlite3.
#include "core/subscription.h"
#include "modules/peer_transfer/domain/transfer_records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendro::device_groups {

enum class KnownDeviceSource { discovered, trusted };

struct KnownDevice {
    // Lower case.
    QString deviceId;
    QByteArray publicKey;
    QString displayName;
    std::optional<peer_transfer::PeerPlatform> platform;
    KnownDeviceSource source = KnownDeviceSource::discovered;
    QDateTime firstSeenAt;
    QDateTime lastSeenAt;
};

struct DeviceGroup {
    static constexpr const char *kDefaultGroupId = "default";

    QString id;
    QString name;
    bool isDefault = false;
    std::int64_t memberCount = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    // The default group's name in the current language, whatever is stored; any other group's
    // stored name.
    QString displayName() const;
};

struct DeviceGroupMember {
    KnownDevice device;
    QDateTime addedAt;
};

class DeviceGroupRepository {
public:
    virtual ~DeviceGroupRepository() = default;

    // One event after each successful write.
    virtual core::Subscription<core::StreamEvent> changes() = 0;
    // Opens (and on first use creates) the database.
    virtual QCoro::Task<void> initialize() = 0;
    // Every group with its member count.
    virtual QCoro::Task<QList<DeviceGroup>> loadGroups() = 0;
    // The readable members of one group; an unknown group gives none.
    virtual QCoro::Task<QList<DeviceGroupMember>> loadMembers(QString groupId) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace wendro::device_groups
