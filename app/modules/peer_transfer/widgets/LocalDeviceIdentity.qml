import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The wide page's local device card: the device tile with its discoverable dot, the name with
// whether it is custom, a hint about who sees it, and the edit button.
ShellCard {
    id: card
    required property PeerTransferController controller
    property bool discoverable: false
    signal editRequested()

    readonly property string name: controller.deviceName
    readonly property bool canEdit: controller.canUpdateDeviceAlias && name !== ""

    objectName: "local-device-identity"
    padding: AppTheme.spacing(4.5)
    implicitHeight: row.implicitHeight + 2 * padding

    RowLayout {
        id: row
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: AppTheme.spacing(3.5)
        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: AppTheme.tileRadius
            color: AppTheme.primaryContainer
            AppIcon { anchors.centerIn: parent; name: "computer"; size: 26; color: AppTheme.primary }
            Rectangle {
                objectName: "local-device-dot"
                readonly property bool discoverable: card.discoverable
                x: parent.width - width + 2
                y: parent.height - height + 2
                width: 14
                height: 14
                radius: 7
                color: card.discoverable ? AppTheme.secondary : AppTheme.outline
                border.width: 2
                border.color: AppTheme.surface
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.5)
            // Wraps in a narrow card rather than lose its end.
            CaptionText {
                objectName: "local-device-caption"
                Layout.fillWidth: true
                text: card.controller.aliasIsCustom ? L10n.peerTransferDeviceNameCaptionCustom : L10n.peerTransferDeviceNameCaptionSystem
                wrapMode: Text.Wrap
            }
            TitleText {
                objectName: "local-device-name"
                Layout.fillWidth: true
                text: card.name !== "" ? card.name : L10n.peerTransferDeviceNameLoading
                font.pixelSize: AppTheme.textSubtitle
                elide: Text.ElideMiddle
                mayElide: true
                maximumLineCount: 1
                textFormat: Text.PlainText
            }
            CaptionText {
                objectName: "local-device-hint"
                Layout.fillWidth: true
                text: card.controller.updatingDeviceAlias ? L10n.peerTransferDeviceNameUpdating
                    : card.controller.canUpdateDeviceAlias ? (card.discoverable ? L10n.peerTransferDeviceNameVisibleNearby
                                                                                : L10n.peerTransferDeviceNameVisibleOnSend)
                    : L10n.peerTransferDeviceNameLocked
                wrapMode: Text.Wrap
            }
        }
        ShellButton {
            id: editButton
            objectName: "edit-device-alias"
            kind: "outlined"
            iconName: card.controller.updatingDeviceAlias ? "" : "edit"
            text: card.controller.updatingDeviceAlias ? L10n.peerTransferEditingDeviceName : L10n.peerTransferEditDeviceName
            enabled: card.canEdit
            opacity: enabled ? 1 : 0.5
            onClicked: card.editRequested()
            BusyIndicator {
                anchors.left: parent.left
                anchors.leftMargin: AppTheme.spacing(1)
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                padding: 0
                visible: card.controller.updatingDeviceAlias
                running: visible
            }
        }
    }
}
