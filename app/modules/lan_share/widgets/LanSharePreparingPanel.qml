import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.LanShare

// The preparation of the content: its step, its progress and Cancel.
ShellCard {
    id: panel
    required property LanShareController controller
    readonly property bool folder: controller.selectedSourceIsFolder

    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: panel.padding
        spacing: AppTheme.spacing(3.5)

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            name: panel.folder ? "folder_zip" : "fingerprint"
            size: 44
            color: AppTheme.primary
        }
        TitleText {
            objectName: "lan-share-preparation-message"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: panel.controller.preparationMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        BodyText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: panel.folder ? L10n.lanSharePreparingFolderHint : L10n.lanSharePreparingFileHint
            wrapMode: Text.Wrap
        }
        ShellProgressBar {
            objectName: "lan-share-preparation-progress"
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            from: 0
            to: 1
            value: panel.controller.preparationProgress
        }
        CaptionText {
            objectName: "lan-share-preparation-percent"
            Layout.alignment: Qt.AlignHCenter
            // Math.round rounds an exact half up.
            text: L10n.lanSharePercent(Math.round(panel.controller.preparationProgress * 100))
            Accessible.role: Accessible.ProgressBar
            Accessible.name: text
        }
        ShellButton {
            objectName: "lan-share-cancel-preparation"
            Layout.alignment: Qt.AlignHCenter
            kind: "text"
            text: L10n.lanShareCancel
            onClicked: panel.controller.cancelPreparation()
        }
    }
}
