import QtQuick
import Wendro.L10n
import Wendro.Shell

PlaceholderPage {
    currentRoute: "/lan-share"
    title: L10n.shellNavLinkSharing
    icon: "qr_code_2"
}
