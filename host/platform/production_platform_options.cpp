/*
 * Assembles the options from Qt's standard locations and freshly created services, and hands them
 * to the caller. Folder paths and the display name are read once during the call, so the
 * application's names must be set beforehand, while the system languages are queried again
 * whenever a callback runs.
 */
#include "host/platform/production_platform_options.h"

#include "host/platform/dbus_system_activities.h"
#include "host/platform/dialog_file_panel_presenter.h"
#include "host/platform/native_localizations.h"
#include "host/platform/window_attention.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QStandardPaths>

namespace wendro::host {

LinuxTransferPlatformOptions productionPlatformOptions(QString localePreferencesFile)
{
    LinuxTransferPlatformOptions options;
    options.settings = std::make_shared<HostSettings>();
    options.applicationDataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    options.cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    options.temporaryFolder = QDir::tempPath();
    options.localePreferencesFile = std::move(localePreferencesFile);
    options.preferredLanguages = [] { return QLocale::system().uiLanguages(); };
    options.activities = std::make_unique<DBusSystemActivities>(QGuiApplication::applicationDisplayName());
    // Captures its own copy of the path, so the callback does not depend on the lifetime of
    // options. It must come after localePreferencesFile is assigned, and it reads the member
    // because the parameter has already been moved from.
    options.presenter = std::make_unique<DialogFilePanelPresenter>([file = options.localePreferencesFile] {
        return NativeLocalizations::languageCode(file, QLocale::system().uiLanguages());
    });
    options.attentionTimer = std::make_unique<QTimerAttentionTimer>();
    return options;
}

} // namespace wendro::host
