import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// Edits the name nearby devices see. It only collects and checks the text: `finished` carries
// the trimmed name, an empty text to restore the system name, or undefined when dismissed.
// A tap outside or Escape dismisses it.
ShellDialog {
    id: dialog
    title: L10n.peerTransferAliasDialogTitle
    required property PeerTransferController controller
    required property string currentName
    required property bool canRestoreSystemName
    property string _errorText: ""
    property bool _done: false
    signal finished(var result)

    function _finish(result) {
        if (_done)
            return;
        _done = true;
        finished(result);
        close();
    }
    function _save() {
        const message = controller.deviceAliasError(field.text);
        if (message !== "") {
            _errorText = message;
            return;
        }
        _finish(field.text.trim());
    }

    objectName: "device-alias-dialog"
    preferredWidth: 420
    padding: AppTheme.cardPadding
    onOpened: {
        field.text = currentName;
        field.selectAll();
        field.forceActiveFocus();
    }
    // Closing without a result (Escape, a tap outside) counts as Cancel; the dialog then goes away.
    onClosed: {
        _finish(undefined);
        dialog.destroy();
    }

    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.surface
        border.width: 1
        border.color: AppTheme.outlineVariant
    }
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: AppTheme.spacing(3.5)
        TitleText {
            Layout.fillWidth: true
            text: L10n.peerTransferAliasDialogTitle
            wrapMode: Text.Wrap
        }
        BodyText {
            Layout.fillWidth: true
            text: L10n.peerTransferAliasDialogExplanation
            font.pixelSize: AppTheme.textBodySmall
            wrapMode: Text.Wrap
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1)
            CaptionText {
                text: L10n.peerTransferAliasFieldLabel
                color: dialog._errorText !== "" ? AppTheme.error : AppTheme.textOnSurfaceVariant
                font.weight: Font.DemiBold
            }
            TextField {
                id: field
                objectName: "device-alias-input"
                Layout.fillWidth: true
                leftPadding: AppTheme.spacing(10)
                placeholderText: L10n.peerTransferAliasFieldHint
                selectByMouse: true
                font.pixelSize: AppTheme.textBody
                color: AppTheme.textOnSurface
                Accessible.name: L10n.peerTransferAliasFieldLabel
                Accessible.description: dialog._errorText !== "" ? dialog._errorText : L10n.peerTransferAliasFieldSupporting
                onTextEdited: dialog._errorText = ""
                onAccepted: dialog._save()
                background: Rectangle {
                    implicitHeight: 46
                    radius: AppTheme.controlRadius
                    color: AppTheme.surface
                    border.width: field.activeFocus ? 2 : 1
                    border.color: dialog._errorText !== "" ? AppTheme.error : field.activeFocus ? AppTheme.primary : AppTheme.outline
                    AppIcon {
                        anchors.left: parent.left
                        anchors.leftMargin: AppTheme.spacing(3)
                        anchors.verticalCenter: parent.verticalCenter
                        name: "devices"
                        size: 20
                        color: AppTheme.textOnSurfaceVariant
                    }
                }
            }
            CaptionText {
                objectName: "device-alias-error"
                Layout.fillWidth: true
                text: dialog._errorText !== "" ? dialog._errorText : L10n.peerTransferAliasFieldSupporting
                color: dialog._errorText !== "" ? AppTheme.error : AppTheme.textOnSurfaceVariant
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // Restore stands on a line of its own above Cancel and Save when the three do not fit.
        GridLayout {
            id: actions
            readonly property bool stacked: restoreButton.visible
                                            && restoreButton.implicitWidth + answers.implicitWidth + columnSpacing > dialog.availableWidth
            Layout.fillWidth: true
            Layout.topMargin: AppTheme.spacing(1)
            columns: stacked ? 1 : 2
            columnSpacing: AppTheme.spacing(1)
            rowSpacing: 0
            ShellButton {
                id: restoreButton
                objectName: "restore-system-device-name"
                visible: dialog.canRestoreSystemName
                kind: "text"
                text: L10n.peerTransferRestoreSystemName
                onClicked: dialog._finish("")
            }
            RowLayout {
                id: answers
                Layout.alignment: Qt.AlignRight
                Layout.fillWidth: true
                spacing: AppTheme.spacing(1)
                Item { Layout.fillWidth: true }
                ShellButton {
                    objectName: "cancel-device-alias"
                    kind: "text"
                    text: L10n.peerTransferCancel
                    onClicked: dialog._finish(undefined)
                }
                ShellButton {
                    objectName: "save-device-alias"
                    kind: "filled"
                    text: L10n.peerTransferSave
                    onClicked: dialog._save()
                }
            }
        }
    }
}
