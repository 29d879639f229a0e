/*
 * Maps each route value to the path string that the navigator's stack uses, and gives QML one
 * shared, C++-owned object.
 */
#include "app_routes.h"

#include <QQmlEngine>

namespace wendro::shell {

AppRoutes *AppRoutes::create(QQmlEngine *, QJSEngine *)
{
    static AppRoutes *routes = new AppRoutes;
    QQmlEngine::setObjectOwnership(routes, QQmlEngine::CppOwnership);
    return routes;
}

// AppNavigator::resolve compares these strings exactly, so an entry in the route table must carry
// the same text. A value outside the enum gives an empty string.
QString AppRoutes::nameOf(Route route)
{
    switch (route) {
    case Home:
        return QStringLiteral("/home");
    case PeerTransfer:
        return QStringLiteral("/peer-transfer");
    case DeviceGroups:
        return QStringLiteral("/device-groups");
    case LanShare:
        return QStringLiteral("/lan-share");
    case Network:
        return QStringLiteral("/network");
    case Permissions:
        return QStringLiteral("/permissions");
    case Language:
        return QStringLiteral("/language");
    case History:
        return QStringLiteral("/history");
    case NotFound:
        return QStringLiteral("/not-found");
    }
    return {};
}

} // namespace wendro::shell
