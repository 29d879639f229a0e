#pragma once

// The log category of the device directory; its lines carry the tag "[DeviceGroups]".
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDeviceGroups)
