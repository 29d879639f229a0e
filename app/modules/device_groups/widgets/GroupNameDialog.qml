import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// Asks for a group name, for a new group or a rename. Submitting checks the name with the
// group-name rules: a problem is shown under the field and the dialog stays; otherwise it
// closes with the trimmed name. Any edit clears the problem; Cancel, Escape and a tap outside
// close it with nothing.
Popup {
    id: dialog
    required property DeviceGroupsController controller
    property string title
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

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    background: Rectangle { radius: AppTheme.cardRadius; color: AppTheme.surface }
    onOpened: field.forceActiveFocus()

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: 12
        TitleText {
            objectName: "device-group-name-title"
            Layout.fillWidth: true
            text: dialog.title
            wrapMode: Text.Wrap
        }
        CaptionText {
            Layout.topMargin: 4
            text: L10n.deviceGroupsNameLabel
            font.pixelSize: AppTheme.textLabel
            font.weight: Font.DemiBold
            color: AppTheme.textOnSurface
        }
        TextField {
            id: field
            objectName: "device-group-name-field"
            Layout.preferredWidth: Math.min(420, (dialog.parent ? dialog.parent.width : 420) - 80)
            maximumLength: 80
            placeholderText: L10n.deviceGroupsNameHint
            placeholderTextColor: AppTheme.textOnSurfaceVariant
            color: AppTheme.textOnSurface
            font.pixelSize: AppTheme.textBody
            selectByMouse: true
            EnterKey.type: Qt.EnterKeyDone
            leftPadding: 12
            rightPadding: 12
            implicitHeight: AppTheme.minTouchSize
            Accessible.name: L10n.deviceGroupsNameLabel
            background: Rectangle {
                radius: 10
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
            Layout.topMargin: 6
            spacing: 10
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
