import QtQuick
import Wendro.L10n
import Wendro.Shell

PlaceholderPage {
    currentRoute: "/peer-transfer"
    title: L10n.shellNavDeviceTransfer
    icon: "swap_horiz"
}
