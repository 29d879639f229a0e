#include "shell_qml_support.h"

#include "app_navigation.h"
#include "format_byte_size.h"

#include <QQmlEngine>
#include <QVariantMap>

namespace wendro::shell {

namespace {

std::optional<QString> optionalRoute(const QString &route)
{
    return route.isEmpty() ? std::nullopt : std::optional<QString>(route);
}

QVariantList toVariant(const std::vector<AppNavigationItem> &items)
{
    QVariantList list;
    for (const auto &item : items) {
        list.append(QVariantMap{{QStringLiteral("route"), item.route},
                                {QStringLiteral("label"), navigationLabelKey(item.navigationLabel)},
                                {QStringLiteral("icon"), item.icon},
                                {QStringLiteral("selectedIcon"), shell::selectedIcon(item.route)}});
    }
    return list;
}

} // namespace

QVariantList AppNavigation::primaryItems() const
{
    return toVariant(primaryNavigationItems());
}

QVariantList AppNavigation::toolItems() const
{
    return toVariant(toolNavigationItems());
}

bool AppNavigation::isPrimaryRoute(const QString &route) const
{
    return isPrimaryNavigationRoute(route);
}

int AppNavigation::selectedIndex(const QString &currentRoute, const QString &selectedRoute) const
{
    return NavigationSelection::selectedIndex(currentRoute, optionalRoute(selectedRoute));
}

bool AppNavigation::isSideEntrySelected(const QString &entryRoute, const QString &currentRoute,
                                        const QString &selectedRoute) const
{
    if (const auto tool = NavigationSelection::selectedToolRoute(currentRoute))
        return *tool == entryRoute;
    const auto primary = NavigationSelection::selectedPrimaryRoute(currentRoute, optionalRoute(selectedRoute));
    return primary && *primary == entryRoute;
}

QString AppNavigation::selectedIcon(const QString &route) const
{
    return shell::selectedIcon(route);
}

QString AppNavigation::formatByteSize(qint64 bytes) const
{
    return shell::formatByteSize(bytes);
}

} // namespace wendro::shell
