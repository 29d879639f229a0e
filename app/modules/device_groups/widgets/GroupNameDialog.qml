import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// Asks for a group name, for a new group or a rename. Submitting checks the name with the
// group-name rules: a problem is shown under the field and the dialog stays; otherwise it
// closes with the trimmed name. Any edit clears the problem; Cancel, Escape and a tap outside
// close it with nothing.
ShellDialog {
    id: dialog
    required property DeviceGroupsController controller
    property string confirmLabel
    property string problem
    signal nameChosen(string name)

    // Opens the dialog afresh with the given texts and the initial name (empty for none).
    function show(title: string, confirmLabel: string, initialName: string) {
        dialog.title = title;
        dialog.confirmLabel = confirmLabel;
        field.text = initialName;
        dialog.problem = "";
        dialog.open();
    }

    function submit() {
        const problem = dialog.controller.nameProblem(field.text);
        if (problem !== "") {
            dialog.problem = problem;
            return;
        }
        const name = field.text.trim();
        dialog.close();
        dialog.nameChosen(name);
    }

    // The 420-wide field and the padding.
    preferredWidth: 420 + 2 * AppTheme.dialogPadding
    onOpened: field.forceActiveFocus()

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: AppTheme.spacing(3)
        TitleText {
            objectName: "device-group-name-title"
            Layout.fillWidth: true
            text: dialog.title
            wrapMode: Text.Wrap
        }
        CaptionText {
            Layout.topMargin: AppTheme.spacing(1)
            text: L10n.deviceGroupsNameLabel
            font.pixelSize: AppTheme.textLabel
            font.weight: Font.DemiBold
            color: AppTheme.textOnSurface
        }
        TextField {
            id: field
            objectName: "device-group-name-field"
            Layout.fillWidth: true
            Layout.preferredWidth: 420
            maximumLength: 80
            placeholderText: L10n.deviceGroupsNameHint
            placeholderTextColor: AppTheme.textOnSurfaceVariant
            color: AppTheme.textOnSurface
            font.pixelSize: AppTheme.textBody
            selectByMouse: true
            EnterKey.type: Qt.EnterKeyDone
            leftPadding: AppTheme.spacing(3)
            rightPadding: AppTheme.spacing(3)
            implicitHeight: AppTheme.minTouchSize
            Accessible.name: L10n.deviceGroupsNameLabel
            background: Rectangle {
                radius: AppTheme.fieldRadius
                color: AppTheme.surface
                border.width: field.activeFocus ? 2 : 1
                border.color: dialog.problem !== "" ? AppTheme.error : field.activeFocus ? AppTheme.primary : AppTheme.outline
            }
            onTextEdited: dialog.problem = ""
            onAccepted: dialog.submit()
        }
        CaptionText {
            objectName: "device-group-name-problem"
            visible: dialog.problem !== ""
            Layout.fillWidth: true
            text: dialog.problem
            color: AppTheme.error
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        CaptionText {
            Layout.fillWidth: true
            text: L10n.deviceGroupsNameHelp
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: AppTheme.spacing(1.5)
            spacing: AppTheme.spacing(2.5)
            ShellButton {
                objectName: "device-group-name-cancel"
                kind: "text"
                text: L10n.deviceGroupsCancel
                onClicked: dialog.close()
            }
            ShellButton {
                objectName: "device-group-name-confirm"
                text: dialog.confirmLabel
                onClicked: dialog.submit()
            }
        }
    }
}
