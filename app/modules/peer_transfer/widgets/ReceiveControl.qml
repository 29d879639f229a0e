import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The receive switch card. The switch shows the lifecycle's value, which moves at once and goes
// back when the change fails; it is locked while a receive runs.
ShellCard {
    id: card
    required property PeerTransferController controller

    objectName: "receive-control"
    padding: AppTheme.spacing(4.5)
    implicitHeight: row.implicitHeight + 2 * padding

    RowLayout {
        id: row
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: AppTheme.spacing(3.5)
        Rectangle {
            implicitWidth: 44
            implicitHeight: 44
            radius: 13
            color: AppTheme.secondaryContainer
            AppIcon { anchors.centerIn: parent; name: "move_to_inbox"; color: AppTheme.textOnSecondaryContainer }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.5)
            TitleText {
                Layout.fillWidth: true
                text: L10n.peerTransferReceiveTitle
                font.pixelSize: AppTheme.textBody
                wrapMode: Text.Wrap
            }
            CaptionText {
                objectName: "receive-enabled-subtitle"
                Layout.fillWidth: true
                text: !card.controller.receiveSupported ? L10n.peerTransferReceiveUnsupported
                    : card.controller.isReceivingActive ? L10n.peerTransferReceiveLocked
                    : card.controller.receiveEnabled ? L10n.peerTransferReceiveOn : L10n.peerTransferReceiveOff
                wrapMode: Text.Wrap
            }
        }
        ShellSwitch {
            id: toggle
            objectName: "receive-enabled"
            checked: card.controller.receiveEnabled
            enabled: card.controller.receiveSupported && !card.controller.isReceivingActive
            Accessible.name: L10n.peerTransferReceiveTitle
            onToggled: {
                const wanted = checked;
                // The switch follows the lifecycle's value again, whatever the change gives.
                checked = Qt.binding(() => card.controller.receiveEnabled);
                card.controller.requestSetReceiveEnabled(wanted);
            }
        }
    }
}
