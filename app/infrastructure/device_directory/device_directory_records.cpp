#include "infrastructure/device_directory/device_directory_records.h"

#include "l10n/app_l10n.h"

namespace wendro::device_groups {

QString knownDeviceSourceName(KnownDeviceSource source)
{
    return source == KnownDeviceSource::discovered ? QStringLiteral("discovered") : QStringLiteral("trusted");
}

std::optional<KnownDeviceSource> knownDeviceSourceFromName(const QString &name)
{
    if (name == QLatin1StringView("discovered"))
        return KnownDeviceSource::discovered;
    if (name == QLatin1StringView("trusted"))
        return KnownDeviceSource::trusted;
    return std::nullopt;
}

QString shortDeviceId(const QString &deviceId)
{
    if (deviceId.size() <= 12)
        return deviceId.toUpper();
    return (deviceId.left(6) + QChar(0x2026) + deviceId.right(6)).toUpper();
}

QString KnownDevice::shortDeviceId() const
{
    return device_groups::shortDeviceId(deviceId);
}

QString DeviceGroup::displayName() const
{
    return isDefault ? l10n::appL10n().deviceGroupsDefaultGroupName() : name;
}

QString deviceGroupFailureCodeText(DeviceGroupFailureCode code)
{
    switch (code) {
    case DeviceGroupFailureCode::invalidName:
        return QStringLiteral("invalid_name");
    case DeviceGroupFailureCode::duplicateName:
        return QStringLiteral("duplicate_name");
    case DeviceGroupFailureCode::groupNotFound:
        return QStringLiteral("group_not_found");
    case DeviceGroupFailureCode::defaultGroup:
        return QStringLiteral("default_group");
    case DeviceGroupFailureCode::unknownDevice:
        return QStringLiteral("unknown_device");
    case DeviceGroupFailureCode::identityMismatch:
        return QStringLiteral("identity_mismatch");
    case DeviceGroupFailureCode::invalidIdentity:
        return QStringLiteral("invalid_identity");
    }
    return QStringLiteral("invalid_identity");
}

QString deviceGroupFailureMessage(DeviceGroupFailureCode code)
{
    const l10n::AppLocalizations &texts = l10n::appL10n();
    switch (code) {
    case DeviceGroupFailureCode::invalidName:
        return texts.deviceGroupsNameEmpty();
    case DeviceGroupFailureCode::duplicateName:
        return texts.deviceGroupsDuplicateName();
    case DeviceGroupFailureCode::groupNotFound:
        return texts.deviceGroupsGroupNotFound();
    case DeviceGroupFailureCode::defaultGroup:
        return texts.deviceGroupsDefaultGroupUndeletable();
    case DeviceGroupFailureCode::unknownDevice:
        return texts.deviceGroupsUnknownDevice();
    case DeviceGroupFailureCode::identityMismatch:
        return texts.deviceGroupsIdentityMismatch();
    case DeviceGroupFailureCode::invalidIdentity:
        return texts.deviceGroupsInvalidIdentity();
    }
    return texts.deviceGroupsInvalidIdentity();
}

DeviceGroupFailure::DeviceGroupFailure(DeviceGroupFailureCode code)
    : DeviceGroupFailure(code, deviceGroupFailureMessage(code))
{
}

DeviceGroupFailure::DeviceGroupFailure(DeviceGroupFailureCode code, const QString &message)
    : core::AppError(message), _code(code)
{
}

QString DeviceGroupFailure::toString() const
{
    return QStringLiteral("DeviceGroupFailure(%1, %2)").arg(code(), message());
}

namespace DeviceGroupRules {

std::optional<QString> validateName(const QString &name)
{
    const QString trimmed = name.trimmed();
    const l10n::AppLocalizations &texts = l10n::appL10n();
    if (trimmed.isEmpty())
        return texts.deviceGroupsNameEmpty();
    for (const QChar c : trimmed) {
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            return texts.deviceGroupsNameMultiline();
    }
    if (trimmed.toUtf8().size() > kMaxNameBytes)
        return texts.deviceGroupsNameTooLong();
    return std::nullopt;
}

} // namespace DeviceGroupRules

} // namespace wendro::device_groups
