import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.LanShare

// The link-sharing page: pick a file or a folder, choose the address of the link, follow the
// preparation, then show the active link with its QR code, countdown and downloads. Everything
// shown is the controller's; every control calls one of its operations.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the link-sharing binding registered it for the whole run.
    required property LanShareController controller

    currentRoute: AppRoutes.name(AppRoutes.LanShare)
    title: L10n.shellNavLinkSharing

    ColumnLayout {
        id: content
        objectName: "lan-share-content"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(5)

        PageIntro {
            Layout.fillWidth: true
            icon: "language"
            pill: L10n.lanSharePageChip
            title: L10n.lanSharePageTitle
            text: L10n.lanSharePageDescription
        }

        Rectangle {
            objectName: "lan-share-message"
            visible: page.controller.message !== ""
            Layout.fillWidth: true
            implicitHeight: messageRow.implicitHeight + 24
            radius: AppTheme.controlRadius
            color: AppTheme.errorContainer
            RowLayout {
                id: messageRow
                anchors.fill: parent
                anchors.margins: AppTheme.spacing(3)
                spacing: AppTheme.spacing(2.5)
                AppIcon { name: "info"; size: 20; color: AppTheme.error; Layout.alignment: Qt.AlignTop }
                BodyText {
                    objectName: "lan-share-message-text"
                    Layout.fillWidth: true
                    text: page.controller.message
                    textFormat: Text.PlainText
                    color: AppTheme.textOnErrorContainer
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
            }
        }

        LanSharePreparingPanel {
            objectName: "lan-share-preparing"
            visible: page.controller.stage === "preparing"
            controller: page.controller
            Layout.fillWidth: true
        }

        LanShareActivePanel {
            objectName: "lan-share-active"
            visible: page.controller.stage === "active" && page.controller.hasSession
            controller: page.controller
            Layout.fillWidth: true
        }

        LanShareSetupPanel {
            objectName: "lan-share-setup"
            visible: page.controller.stage !== "preparing" && !(page.controller.stage === "active" && page.controller.hasSession)
            controller: page.controller
            Layout.fillWidth: true
        }
    }
}
