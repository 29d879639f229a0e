import QtQuick
import Wendro.L10n
import Wendro.Shell

PlaceholderPage {
    currentRoute: "/network"
    selectedRoute: "/home"
    title: L10n.shellNavNetworkDiagnostics
    icon: "wifi_find"
}
