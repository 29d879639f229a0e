#include "device_group_repository.h"

#include "l10n/app_l10n.h"

namespace wendro::device_groups {

QString DeviceGroup::displayName() const
{
    return isDefault ? l10n::appL10n().deviceGroupsDefaultGroupName() : name;
}

} // namespace wendro::device_groups
