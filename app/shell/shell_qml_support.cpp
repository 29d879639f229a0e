/*
 * Builds the entry models and answers which entry is highlighted, leaving the rules to
 * NavigationSelection. QML's empty string for no selected route becomes nullopt on the way there.
 */
#include "shell_qml_support.h"

#include "app_navigation.h"

#include <QQmlEngine>

namespace wendro::shell {

namespace {

std::optional<QString> optionalRoute(const QString &route)
{
    return route.isEmpty() ? std::nullopt : std::optional<QString>(route);
}

} // namespace

// Each model is a child of this object, which therefore deletes it.
AppNavigation::AppNavigation(QObject *parent)
    : QObject(parent),
      _primary(new NavigationEntryModel(primaryNavigationItems(), this)),
      _tools(new NavigationEntryModel(toolNavigationItems(), this)),
      _moreMenu(new NavigationEntryModel(moreMenuNavigationItems(), this))
{
}

int AppNavigation::selectedIndex(const QString &currentRoute, const QString &selectedRoute) const
{
    return NavigationSelection::selectedIndex(currentRoute, optionalRoute(selectedRoute));
}

bool AppNavigation::isSideEntrySelected(const QString &entryRoute, const QString &currentRoute,
                                        const QString &selectedRoute) const
{
    // A tool found for the current route settles the answer for every entry: primary entries then
    // get false, and selectedRoute is not looked at.
    if (const auto tool = NavigationSelection::selectedToolRoute(currentRoute))
        return *tool == entryRoute;
    const auto primary = NavigationSelection::selectedPrimaryRoute(currentRoute, optionalRoute(selectedRoute));
    return primary && *primary == entryRoute;
}

} // namespace wendro::shell
