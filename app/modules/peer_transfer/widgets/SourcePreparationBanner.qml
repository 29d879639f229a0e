import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// While picked content is read or a large folder is packed: a ring with the progress, the
// controller's message, the percentage when known and, while packing, Cancel Preparation.
// Hidden, its texts leave the accessible tree: the message kept from the last preparation (or
// from before a change of language) is not read out.
Rectangle {
    id: banner
    required property PeerTransferController controller
    readonly property var progress: controller.preparationProgress
    readonly property bool known: progress !== undefined && progress !== null

    objectName: "source-preparation-banner"
    implicitHeight: column.implicitHeight + 24
    radius: AppTheme.controlRadius
    color: AppTheme.alpha(AppTheme.primary, 0.06)
    border.width: 1
    border.color: AppTheme.alpha(AppTheme.primary, 0.18)

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: banner.width - 24
        spacing: AppTheme.spacing(1.5)
        RowLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(2.5)
            ProgressRing {
                objectName: "source-preparation-ring"
                value: banner.progress
            }
            BodyText {
                objectName: "source-preparation-message"
                Layout.fillWidth: true
                text: banner.controller.preparationMessage
                color: AppTheme.textOnSurface
                font.pixelSize: AppTheme.textBodySmall
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: !banner.visible
            }
            BodyText {
                objectName: "source-preparation-percent"
                visible: banner.known
                text: banner.known ? L10n.peerTransferPercent(Math.round(Number(banner.progress) * 100)) : ""
                color: AppTheme.primary
                font.weight: Font.Bold
                font.pixelSize: AppTheme.textBodySmall
                Accessible.role: Accessible.ProgressBar
                Accessible.name: text
                Accessible.ignored: !visible
            }
        }
        ShellButton {
            objectName: "cancel-preparation"
            Layout.alignment: Qt.AlignRight
            visible: banner.controller.preparingArchive
            kind: "text"
            text: L10n.peerTransferCancelPreparation
            onClicked: banner.controller.requestCancel()
        }
    }
}
