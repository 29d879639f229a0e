#pragma once

#include "url_launcher.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace wendro::core {

// The application-side implementations of the platform plug-ins, registered before the entry
// point runs. Each registration is guarded: one that fails prints a line and the next still runs.
class PlatformPlugins {
public:
    struct Registration {
        QString name;
        std::function<void(PlatformPlugins &)> install;
    };

    static PlatformPlugins &instance();

    // The four registrations in their order: application directories, preferences store,
    // URL launcher, web view.
    static std::vector<Registration> defaultRegistrations();
    // Runs each registration; returns the names of those that failed.
    QStringList registerAll(const std::vector<Registration> &registrations);

    void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher) { _urlLauncher = std::move(launcher); }
    std::shared_ptr<UrlLauncher> urlLauncher() const { return _urlLauncher; }

    void setDirectoriesReady(bool ready) { _directoriesReady = ready; }
    bool directoriesReady() const { return _directoriesReady; }
    void setWebViewAvailable(bool available) { _webViewAvailable = available; }
    bool webViewAvailable() const { return _webViewAvailable; }

private:
    std::shared_ptr<UrlLauncher> _urlLauncher;
    bool _directoriesReady = false;
    bool _webViewAvailable = false;
};

} // namespace wendro::core
