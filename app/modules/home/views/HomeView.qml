import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Home
import Wendro.PeerTransfer

// The start page: the introduction, Quick Text (or its placeholder) and the browser-link card.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the home binding registered it for the route.
    required property HomeController controller

    currentRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.homeTitle

    ColumnLayout {
        objectName: "homeContent"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(5)
        readonly property bool compact: page.bodyWidth < 760

        HomeHero {
            objectName: "homeHero"
            Layout.fillWidth: true
            compact: parent.compact
        }

        Loader {
            Layout.fillWidth: true
            active: page.controller !== null && page.controller.hasPeerTransferController
            visible: active
            // Qt 6.4's qmllint cannot see this file's ids from inside a component; they resolve at run time.
            // qmllint disable unqualified
            sourceComponent: QuickTextPanel {
                composer: page.controller.peerTransferController.quickText
            }
            // qmllint enable unqualified
        }

        QuickTextUnavailableCard {
            objectName: "quickTextUnavailable"
            Layout.fillWidth: true
            visible: !(page.controller && page.controller.hasPeerTransferController)
        }

        ActionCard {
            objectName: "browserLinkCard"
            Layout.fillWidth: true
            iconName: "qr_code_2"
            title: L10n.homeBrowserLinkTitle
            description: L10n.homeBrowserLinkDescription
            actionLabel: L10n.homeBrowserLinkAction
            // The darker teal of the theme: the card's action line is text.
            accent: AppTheme.textOnSecondaryContainer
            tint: AppTheme.secondaryContainer
            onActivated: AppNavigator.offAll(AppRoutes.LanShare)
        }
    }
}
