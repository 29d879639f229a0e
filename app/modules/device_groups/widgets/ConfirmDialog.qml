import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// A confirmation: only the confirm button confirms; Cancel, Escape and a tap outside cancel.
ShellDialog {
    id: dialog
    property string text
    property string confirmLabel
    property bool destructive: false
    // The prefix of the buttons' object names: "<prefix>-confirm", "<prefix>-cancel".
    property string namePrefix: "confirm"
    signal confirmed()

    preferredWidth: 460

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: AppTheme.spacing(3.5)
        TitleText {
            Layout.fillWidth: true
            text: dialog.title
            wrapMode: Text.Wrap
        }
        BodyText {
            objectName: dialog.namePrefix + "-text"
            Layout.fillWidth: true
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.2
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: AppTheme.spacing(1.5)
            spacing: AppTheme.spacing(2.5)
            ShellButton {
                objectName: dialog.namePrefix + "-cancel"
                kind: "text"
                text: L10n.deviceGroupsCancel
                onClicked: dialog.close()
            }
            ShellButton {
                objectName: dialog.namePrefix + "-confirm"
                kind: dialog.destructive ? "danger" : "filled"
                text: dialog.confirmLabel
                onClicked: {
                    dialog.close();
                    dialog.confirmed();
                }
            }
        }
    }
}
