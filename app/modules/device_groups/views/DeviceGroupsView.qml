import QtQuick
import Wendro.L10n
import Wendro.Shell

// Stands in for the page until it is built.
PlaceholderPage {
    currentRoute: AppRoutes.name(AppRoutes.DeviceGroups)
    selectedRoute: AppRoutes.name(AppRoutes.PeerTransfer)
    title: L10n.shellMenuDeviceGroups
    icon: "hub"
}
