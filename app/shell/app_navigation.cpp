#include "app_navigation.h"

namespace wendro::shell {

namespace {
AppNavigationItem item(AppRoutes::Route id, AppNavigationLabel label, const QString &icon)
{
    return {id, AppRoutes::nameOf(id), label, icon};
}
} // namespace

// Glyph names are those of the Material Icons font that the shell embeds.
const std::vector<AppNavigationItem> &primaryNavigationItems()
{
    static const std::vector<AppNavigationItem> items{
        item(AppRoutes::Home, AppNavigationLabel::home, QStringLiteral("home")),
        item(AppRoutes::PeerTransfer, AppNavigationLabel::deviceTransfer, QStringLiteral("swap_horiz")),
        item(AppRoutes::LanShare, AppNavigationLabel::linkSharing, QStringLiteral("qr_code_2")),
        item(AppRoutes::History, AppNavigationLabel::transferHistory, QStringLiteral("history")),
    };
    return items;
}

const std::vector<AppNavigationItem> &toolNavigationItems()
{
    static const std::vector<AppNavigationItem> items{
        item(AppRoutes::Network, AppNavigationLabel::networkDiagnostics, QStringLiteral("wifi_find")),
        item(AppRoutes::Permissions, AppNavigationLabel::privacyPermissions, QStringLiteral("privacy_tip")),
        item(AppRoutes::Language, AppNavigationLabel::language, QStringLiteral("language")),
    };
    return items;
}

const std::vector<AppNavigationItem> &moreMenuNavigationItems()
{
    static const std::vector<AppNavigationItem> items = [] {
        std::vector<AppNavigationItem> menu{item(AppRoutes::DeviceGroups, AppNavigationLabel::deviceGroups, QStringLiteral("hub"))};
        const auto &tools = toolNavigationItems();
        menu.insert(menu.end(), tools.begin(), tools.end());
        return menu;
    }();
    return items;
}

bool isPrimaryNavigationRoute(const QString &route)
{
    for (const auto &item : primaryNavigationItems()) {
        if (item.route == route)
            return true;
    }
    return false;
}

QString navigationLabelKey(AppNavigationLabel label)
{
    switch (label) {
    case AppNavigationLabel::home:
        return QStringLiteral("shellNavHome");
    case AppNavigationLabel::deviceTransfer:
        return QStringLiteral("shellNavDeviceTransfer");
    case AppNavigationLabel::linkSharing:
        return QStringLiteral("shellNavLinkSharing");
    case AppNavigationLabel::transferHistory:
        return QStringLiteral("shellNavTransferHistory");
    case AppNavigationLabel::networkDiagnostics:
        return QStringLiteral("shellNavNetworkDiagnostics");
    case AppNavigationLabel::privacyPermissions:
        return QStringLiteral("shellNavPrivacyPermissions");
    case AppNavigationLabel::language:
        return QStringLiteral("shellNavLanguage");
    case AppNavigationLabel::deviceGroups:
        return QStringLiteral("shellMenuDeviceGroups");
    }
    return {};
}

QString navigationShortLabelKey(AppNavigationLabel label)
{
    if (label == AppNavigationLabel::transferHistory)
        return QStringLiteral("shellNavHistoryShort");
    return navigationLabelKey(label);
}

QString selectedIcon(const QString &route)
{
    if (route == routes::home)
        return QStringLiteral("home");
    if (route == routes::permissions)
        return QStringLiteral("privacy_tip");
    for (const auto *items : {&primaryNavigationItems(), &toolNavigationItems()}) {
        for (const auto &item : *items) {
            if (item.route == route)
                return item.icon;
        }
    }
    return QStringLiteral("circle");
}

int NavigationSelection::selectedIndex(const QString &currentRoute, const std::optional<QString> &selectedRoute)
{
    const QString &highlighted = selectedRoute ? *selectedRoute : currentRoute;
    const auto &items = primaryNavigationItems();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].route == highlighted)
            return static_cast<int>(i);
    }
    return 0;
}

std::optional<QString> NavigationSelection::selectedToolRoute(const QString &currentRoute)
{
    for (const auto &item : toolNavigationItems()) {
        if (item.route == currentRoute)
            return item.route;
    }
    return std::nullopt;
}

std::optional<QString> NavigationSelection::selectedPrimaryRoute(const QString &currentRoute,
                                                                 const std::optional<QString> &selectedRoute)
{
    if (selectedToolRoute(currentRoute))
        return std::nullopt;
    const QString &highlighted = selectedRoute ? *selectedRoute : currentRoute;
    if (isPrimaryNavigationRoute(highlighted))
        return highlighted;
    return std::nullopt;
}

} // namespace wendro::shell
