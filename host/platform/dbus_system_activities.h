#pragma once

// System activities on a Linux desktop: presence is recorded only; keeping the display awake
// asks the session's org.freedesktop.ScreenSaver service to inhibit idling. Without a session
// bus or the service the activity is logged and carried on without it.
#include "host/platform/system_activities.h"

#include <QHash>
#include <QString>

namespace wendro::host {

class DBusSystemActivities : public SystemActivities {
public:
    explicit DBusSystemActivities(QString applicationName);
    ~DBusSystemActivities() override;

    std::uint64_t begin(ActivityKind kind, const QString &reason) override;
    void end(std::uint64_t token) override;

private:
    QString _applicationName;
    std::uint64_t _nextToken = 1;
    // Activity token to the screen saver's inhibit cookie.
    QHash<std::uint64_t, quint32> _inhibitCookies;
};

} // namespace wendro::host
