#include "platform_plugins.h"

#include "error_reporter.h"

#include <QDir>
#include <QStandardPaths>

#include <cstdio>

namespace wendro::core {

PlatformPlugins &PlatformPlugins::instance()
{
    static PlatformPlugins plugins;
    return plugins;
}

std::vector<PlatformPlugins::Registration> PlatformPlugins::defaultRegistrations()
{
    return {
        {QStringLiteral("path_provider"),
         [](PlatformPlugins &p) {
             for (auto location : {QStandardPaths::AppDataLocation, QStandardPaths::AppConfigLocation,
                                   QStandardPaths::CacheLocation}) {
                 const QString path = QStandardPaths::writableLocation(location);
                 if (path.isEmpty())
                     throw std::runtime_error("no writable application folder");
             }
             p.setDirectoriesReady(true);
         }},
        // The preferences are a file of the program's own: nothing to set up.
        {QStringLiteral("shared_preferences"), [](PlatformPlugins &) {}},
        {QStringLiteral("url_launcher_linux"),
         [](PlatformPlugins &p) { p.setUrlLauncher(std::make_shared<DesktopServicesUrlLauncher>()); }},
        // No embedded browser exists on this platform; the plug-in registers as unavailable.
        {QStringLiteral("webview_linux"), [](PlatformPlugins &p) { p.setWebViewAvailable(false); }},
    };
}

QStringList PlatformPlugins::registerAll(const std::vector<Registration> &registrations)
{
    QStringList failed;
    for (const auto &registration : registrations) {
        try {
            registration.install(*this);
        } catch (...) {
            failed.append(registration.name);
            std::fprintf(stderr,
                         "Tried to register plugin %s but it failed: %s\n"
                         "The application may not work as expected.\n",
                         qPrintable(registration.name), qPrintable(describeException(std::current_exception())));
        }
    }
    return failed;
}

} // namespace wendro::core
