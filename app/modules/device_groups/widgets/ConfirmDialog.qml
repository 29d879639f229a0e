import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// A confirmation: only the confirm button confirms; Cancel, Escape and a tap outside cancel.
Popup {
    id: dialog
    property string title
    property string text
    property string confirmLabel
    property bool destructive: false
    // The prefix of the buttons' object names: "<prefix>-confirm", "<prefix>-cancel".
    property string namePrefix: "confirm"
    signal confirmed()

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(460, (parent ? parent.width : 460) - 32)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    background: Rectangle { radius: AppTheme.cardRadius; color: AppTheme.surface }

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 14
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
            Layout.topMargin: 6
            spacing: 10
            ShellButton {
                objectName: dialog.namePrefix + "-cancel"
                kind: "text"
                text: L10n.deviceGroupsCancel
                onClicked: dialog.close()
            }
            ShellButton {
                id: confirmButton
                objectName: dialog.namePrefix + "-confirm"
                text: dialog.confirmLabel
                background: Rectangle {
                    radius: AppTheme.controlRadius
                    color: {
                        const base = dialog.destructive ? AppTheme.error : AppTheme.primary;
                        return confirmButton.down ? Qt.darker(base, 1.15) : confirmButton.hovered ? Qt.darker(base, 1.07) : base;
                    }
                }
                onClicked: {
                    dialog.close();
                    dialog.confirmed();
                }
            }
        }
    }
}
