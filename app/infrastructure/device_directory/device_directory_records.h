#pragma once

// The records of the device directory: known devices, named groups and their members, the one
// failure of every refused directory operation, the group-name rules and two display rules.
// Every record is a plain value.
#include "core/errors.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace wendro::device_groups {

// Stored by name: "discovered" (seen nearby at least once), "trusted" (known only from the
// trust store).
enum class KnownDeviceSource { discovered, trusted };

QString knownDeviceSourceName(KnownDeviceSource source);
std::optional<KnownDeviceSource> knownDeviceSourceFromName(const QString &name);

struct KnownDevice {
    QString deviceId; // lower case as written by this program
    QByteArray publicKey; // 32 bytes
    QString displayName; // never blank
    std::optional<peer_transfer::PeerPlatform> platform; // absent while known only from the trust store
    KnownDeviceSource source = KnownDeviceSource::discovered;
    QDateTime firstSeenAt; // local time
    QDateTime lastSeenAt; // local time

    // The compact id shown under the device's name (shortDeviceId of the id).
    QString shortDeviceId() const;

    bool operator==(const KnownDevice &other) const = default;
};

struct DeviceGroup {
    static constexpr const char *kDefaultId = "default";

    QString id; // "default" or a lower-case version-4 UUID
    QString name; // as stored
    bool isDefault = false;
    int memberCount = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    // "Default Group" / "默认组" for the default group in the current language, whatever its
    // stored name; the stored name of any other group.
    QString displayName() const;

    bool operator==(const DeviceGroup &other) const = default;
};

struct DeviceGroupMember {
    KnownDevice device;
    QDateTime addedAt;

    bool operator==(const DeviceGroupMember &other) const = default;
};

// Any id longer than 12 characters as its first 6, "…" and its last 6; a shorter one whole; in
// upper case.
QString shortDeviceId(const QString &deviceId);

enum class DeviceGroupFailureCode {
    invalidName,
    duplicateName,
    groupNotFound,
    defaultGroup,
    unknownDevice,
    identityMismatch,
    invalidIdentity,
};

// The snake-case text of a code ("group_not_found").
QString deviceGroupFailureCodeText(DeviceGroupFailureCode code);

// The refusal of a directory operation. Its message is in the language current when it was
// made; pages show it unchanged.
class DeviceGroupFailure : public core::AppError {
public:
    // The code's own text of the current language; an invalid name carries the rule's problem.
    explicit DeviceGroupFailure(DeviceGroupFailureCode code);
    DeviceGroupFailure(DeviceGroupFailureCode code, const QString &message);

    DeviceGroupFailureCode failureCode() const { return _code; }
    QString code() const { return deviceGroupFailureCodeText(_code); }
    // "DeviceGroupFailure(<code>, <message>)".
    QString toString() const;

private:
    DeviceGroupFailureCode _code;
};

// The current language's text of a refusal (for invalid_name the empty-name problem stands in;
// the repository passes the rule's own problem).
QString deviceGroupFailureMessage(DeviceGroupFailureCode code);

namespace DeviceGroupRules {

inline constexpr int kMaxNameBytes = 80;

// The problem of a group name in the current language, or nothing when the trimmed name is
// acceptable. Whoever stores the name stores it trimmed.
std::optional<QString> validateName(const QString &name);

} // namespace DeviceGroupRules

} // namespace wendro::device_groups
