#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace wendro::shell {

// The application's routes. Pages and the shell name a route by its value (AppRoutes.Home);
// the navigator's stack, the page object names and the logs use its name ("/home").
class AppRoutes : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Route { Home, PeerTransfer, DeviceGroups, LanShare, Network, Permissions, Language, History, NotFound };
    Q_ENUM(Route)

    static AppRoutes *create(QQmlEngine *, QJSEngine *);

    static QString nameOf(Route route);

    Q_INVOKABLE QString name(wendro::shell::AppRoutes::Route route) const { return nameOf(route); }

private:
    AppRoutes() = default;
};

namespace routes {
inline const QString home = AppRoutes::nameOf(AppRoutes::Home);
inline const QString peerTransfer = AppRoutes::nameOf(AppRoutes::PeerTransfer);
inline const QString deviceGroups = AppRoutes::nameOf(AppRoutes::DeviceGroups);
inline const QString lanShare = AppRoutes::nameOf(AppRoutes::LanShare);
inline const QString network = AppRoutes::nameOf(AppRoutes::Network);
inline const QString permissions = AppRoutes::nameOf(AppRoutes::Permissions);
inline const QString language = AppRoutes::nameOf(AppRoutes::Language);
inline const QString history = AppRoutes::nameOf(AppRoutes::History);
inline const QString notFound = AppRoutes::nameOf(AppRoutes::NotFound);
} // namespace routes

} // namespace wendro::shell
