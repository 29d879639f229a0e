#pragma once

#include "app_routes.h"

#include <QString>

#include <optional>
#include <vector>

namespace wendro::shell {

enum class AppNavigationLabel {
    home, deviceTransfer, linkSharing, transferHistory, networkDiagnostics, privacyPermissions, language, deviceGroups
};

// One navigation entry. `route` is the name of `id`; `icon` is the glyph shown while the entry
// is not selected.
struct AppNavigationItem {
    AppRoutes::Route id;
    QString route;
    AppNavigationLabel navigationLabel;
    QString icon;

    bool operator==(const AppNavigationItem &) const = default;
};

// The four primary entries; their order is the bottom bar's index.
const std::vector<AppNavigationItem> &primaryNavigationItems();
// The three tool entries of the side panel.
const std::vector<AppNavigationItem> &toolNavigationItems();
// The narrow layout's More menu: device groups, then the tool entries.
const std::vector<AppNavigationItem> &moreMenuNavigationItems();

// Exact text comparison with the primary routes.
bool isPrimaryNavigationRoute(const QString &route);

// The message key of a label ("shellNavHome", ...).
QString navigationLabelKey(AppNavigationLabel label);
// The message key of the label in the bottom bar, where Transfer History is shortened.
QString navigationShortLabelKey(AppNavigationLabel label);

// The glyph a selected entry shows.
QString selectedIcon(const QString &route);

// Which entries the shell highlights for a page.
struct NavigationSelection {
    // Index among the primary entries for the bottom bar; 0 when none matches.
    static int selectedIndex(const QString &currentRoute, const std::optional<QString> &selectedRoute);
    // The side panel's tool tile that is selected, if any.
    static std::optional<QString> selectedToolRoute(const QString &currentRoute);
    // The side panel's primary tile that is selected, if any (none while a tool tile is).
    static std::optional<QString> selectedPrimaryRoute(const QString &currentRoute, const std::optional<QString> &selectedRoute);
};

} // namespace wendro::shell
