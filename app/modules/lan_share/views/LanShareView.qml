import QtQuick
import Wendro.L10n
import Wendro.Shell

// Stands in for the page until it is built.
PlaceholderPage {
    currentRoute: AppRoutes.name(AppRoutes.LanShare)
    title: L10n.shellNavLinkSharing
    icon: "qr_code_2"
}
