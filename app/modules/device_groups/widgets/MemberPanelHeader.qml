import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// The selected group's name, default badge and online count, with Rename, Delete (not for the
// default group) and Add Devices: to the right of the title from 570 wide, below it narrower.
GridLayout {
    id: header
    required property DeviceGroupsController controller
    readonly property bool inRow: width >= 570
    // Beside the title, Rename shows only its icon when the name or the counts would not fit.
    readonly property real _titleRoom: width - columnSpacing - renameButton.fullWidth - actions.spacing
                                       - (deleteButton.visible ? deleteButton.implicitWidth + actions.spacing : 0) - addButton.implicitWidth
    readonly property bool _collapseRename: inRow && _titleRoom < 48 + AppTheme.spacing(3.5)
                                                                  + Math.max(countText.implicitWidth, nameLine.implicitWidth) + 1
    signal renameRequested()
    signal deleteRequested()
    signal addRequested()

    columns: inRow ? 2 : 1
    columnSpacing: AppTheme.spacing(4)
    rowSpacing: AppTheme.spacing(3.5)

    RowLayout {
        Layout.fillWidth: true
        spacing: AppTheme.spacing(3.5)
        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: AppTheme.tileRadius
            color: AppTheme.primaryContainer
            AppIcon { anchors.centerIn: parent; name: "hub"; size: 24; color: AppTheme.primary }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1)
            GroupNameLine {
                id: nameLine
                Layout.fillWidth: true
                nameObjectName: "selected-device-group-name"
                text: DeviceGroupsText.groupName((header.controller ? header.controller.selectedGroupName : ""), (header.controller ? header.controller.selectedGroupIsDefault : false))
                pixelSize: AppTheme.textTitle
                isDefault: (header.controller ? header.controller.selectedGroupIsDefault : false)
                badgeText: L10n.deviceGroupsDefaultBadge
            }
            // One line: the counts belong together.
            CaptionText {
                id: countText
                objectName: "selected-device-group-count"
                Layout.fillWidth: true
                text: L10n.deviceGroupsOnlineSummary((header.controller ? header.controller.onlineMemberCount : 0), (header.controller ? header.controller.selectedGroupMemberCount : 0))
                font.pixelSize: AppTheme.textLabel
            }
        }
    }

    // Wraps onto a second line when a narrow panel cannot hold the three actions side by side.
    Flow {
        id: actions
        Layout.alignment: header.inRow ? (Qt.AlignRight | Qt.AlignVCenter) : Qt.AlignLeft
        Layout.fillWidth: !header.inRow
        Layout.preferredWidth: header.inRow ? implicitWidth : -1
        spacing: AppTheme.spacing(2)
        ShellButton {
            id: renameButton
            objectName: "rename-device-group"
            collapsed: header._collapseRename
            kind: "outlined"
            iconName: "edit"
            text: L10n.deviceGroupsRename
            enabled: !(header.controller ? header.controller.isMutating : false)
            onClicked: header.renameRequested()
        }
        ShellButton {
            id: deleteButton
            kind: "outlined"
            objectName: "delete-device-group"
            visible: !(header.controller ? header.controller.selectedGroupIsDefault : false)
            iconName: "delete_outline"
            tint: AppTheme.error
            tooltip: L10n.deviceGroupsDeleteConfirmTitle
            enabled: !(header.controller ? header.controller.isMutating : false)
            onClicked: header.deleteRequested()
        }
        ShellButton {
            id: addButton
            objectName: "add-device-to-group"
            iconName: "add"
            text: L10n.deviceGroupsAddDevices
            enabled: !(header.controller ? header.controller.isMutating : false)
            onClicked: header.addRequested()
        }
    }
}
