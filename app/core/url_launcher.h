#pragma once

#include <QUrl>

namespace wendro::core {

// Opens an address in the user's external browser.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual bool openExternal(const QUrl &url) = 0;
};

class DesktopServicesUrlLauncher : public UrlLauncher {
public:
    bool openExternal(const QUrl &url) override;
};

} // namespace wendro::core
