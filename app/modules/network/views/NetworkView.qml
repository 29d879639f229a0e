import QtQuick
import Wendro.L10n
import Wendro.Shell

// Stands in for the page until it is built.
PlaceholderPage {
    currentRoute: AppRoutes.name(AppRoutes.Network)
    selectedRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.shellNavNetworkDiagnostics
    icon: "wifi_find"
}
