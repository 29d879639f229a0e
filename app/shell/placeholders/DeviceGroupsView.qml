import QtQuick
import Wendro.L10n
import Wendro.Shell

PlaceholderPage {
    currentRoute: "/device-groups"
    selectedRoute: "/peer-transfer"
    title: L10n.shellMenuDeviceGroups
    icon: "hub"
}
