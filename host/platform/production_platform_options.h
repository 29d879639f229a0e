#pragma once

// The transfer platform as the program runs it: the standard folders, D-Bus activities, dialog
// panels and a real attention timer.
#include "host/platform/linux_transfer_platform.h"

#include <QString>

namespace wendro::host {

// The language of the activities' reasons and of the panels is read from the application's
// preferences file `localePreferencesFile`, else from the system's languages. No receive
// service: the program adds its own.
LinuxTransferPlatformOptions productionPlatformOptions(QString localePreferencesFile);

} // namespace wendro::host
