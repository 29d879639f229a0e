#pragma once

// System activities on a Linux desktop: presence is recorded only; keeping the display awake
// asks the session's org.freedesktop.ScreenSaver service to inhibit idling. Without a session
// bus or the service the activity is logged and carried on without it.
//
// Nothing here waits for the service: Inhibit is sent without introspection and its cookie is
// kept when the answer arrives. An activity that ends before its answer releases the cookie as
// soon as the answer comes, also after this object is gone.
#include "host/platform/system_activities.h"

#include <QDBusConnection>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>

namespace wendro::host {

class DBusSystemActivities : public SystemActivities {
public:
    explicit DBusSystemActivities(QString applicationName, QDBusConnection bus = QDBusConnection::sessionBus());
    ~DBusSystemActivities() override;

    std::uint64_t begin(ActivityKind kind, const QString &reason) override;
    void end(std::uint64_t token) override;

    // Whether the token's inhibit cookie has arrived and is held.
    bool holdsCookie(std::uint64_t token) const;

private:
    struct State {
        // Activity token to the screen saver's inhibit cookie, once it has arrived.
        QHash<std::uint64_t, quint32> cookies;
        // Screen-awake activities whose Inhibit has not been answered yet.
        QSet<std::uint64_t> pending;
    };

    QString _applicationName;
    QDBusConnection _bus;
    std::uint64_t _nextToken = 1;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace wendro::host
