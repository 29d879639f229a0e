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
        objectName: "lanShareContent"
        width: parent ? parent.width : 0
        spacing: 20

        ColumnLayout {
            spacing: 14
            Layout.fillWidth: true
            PillCaption { icon: "language"; text: L10n.lanSharePageChip }
            HeadlineText {
                Layout.topMargin: 4
                Layout.fillWidth: true
                text: L10n.lanSharePageTitle
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.fillWidth: true
                Layout.maximumWidth: 720
                text: L10n.lanSharePageDescription
                lineHeight: 1.3
                wrapMode: Text.Wrap
            }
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
                anchors.margins: 12
                spacing: 10
                AppIcon { name: "info"; size: 20; color: AppTheme.error; Layout.alignment: Qt.AlignTop }
                BodyText {
                    objectName: "lan-share-message-text"
                    Layout.fillWidth: true
                    text: page.controller.message
                    textFormat: Text.PlainText
                    color: AppTheme.textOnErrorContainer
                    wrapMode: Text.Wrap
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
