#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace wendro::shell {

enum class AppNavigationLabel { home, deviceTransfer, linkSharing, transferHistory, networkDiagnostics, privacyPermissions, language };

// One navigation entry. `icon` is the glyph shown while the entry is not selected.
struct AppNavigationItem {
    QString route;
    AppNavigationLabel navigationLabel;
    QString icon;

    bool operator==(const AppNavigationItem &) const = default;
};

namespace routes {
inline const QString home = QStringLiteral("/home");
inline const QString peerTransfer = QStringLiteral("/peer-transfer");
inline const QString deviceGroups = QStringLiteral("/device-groups");
inline const QString lanShare = QStringLiteral("/lan-share");
inline const QString network = QStringLiteral("/network");
inline const QString permissions = QStringLiteral("/permissions");
inline const QString language = QStringLiteral("/language");
inline const QString history = QStringLiteral("/history");
inline const QString notFound = QStringLiteral("/not-found");
} // namespace routes

// The four primary entries; their order is the bottom bar's index.
const std::vector<AppNavigationItem> &primaryNavigationItems();
// The three tool entries of the side panel.
const std::vector<AppNavigationItem> &toolNavigationItems();

// Exact text comparison with the primary routes.
bool isPrimaryNavigationRoute(const QString &route);

// The message key of a label ("shellNavHome", ...).
QString navigationLabelKey(AppNavigationLabel label);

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
