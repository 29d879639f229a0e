#include "modules/device_groups/services/device_groups_log.h"

Q_LOGGING_CATEGORY(lcDeviceGroups, "wendro.device_groups", QtInfoMsg)
