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
    signal renameRequested()
    signal deleteRequested()
    signal addRequested()

    columns: inRow ? 2 : 1
    columnSpacing: 16
    rowSpacing: 14

    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: 14
            color: AppTheme.primaryContainer
            AppIcon { anchors.centerIn: parent; name: "hub"; size: 24; color: AppTheme.primary }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                TitleText {
                    objectName: "selected-device-group-name"
                    Layout.fillWidth: true
                    text: DeviceGroupsText.groupName(header.controller.selectedGroupName, header.controller.selectedGroupIsDefault)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: AppTheme.textTitle
                }
                Badge {
                    visible: header.controller.selectedGroupIsDefault
                    text: L10n.deviceGroupsDefaultBadge
                }
            }
            CaptionText {
                objectName: "selected-device-group-count"
                Layout.fillWidth: true
                text: L10n.deviceGroupsOnlineSummary(header.controller.onlineMemberCount, header.controller.selectedGroupMemberCount)
                font.pixelSize: AppTheme.textLabel
                wrapMode: Text.Wrap
            }
        }
    }

    // Wraps onto a second line when a narrow panel cannot hold the three actions side by side.
    Flow {
        Layout.alignment: header.inRow ? (Qt.AlignRight | Qt.AlignVCenter) : Qt.AlignLeft
        Layout.fillWidth: !header.inRow
        Layout.preferredWidth: header.inRow ? implicitWidth : -1
        spacing: 8
        ShellButton {
            objectName: "rename-device-group"
            kind: "outlined"
            iconName: "edit"
            text: L10n.deviceGroupsRename
            enabled: !header.controller.isMutating
            onClicked: header.renameRequested()
        }
        IconAction {
            objectName: "delete-device-group"
            visible: !header.controller.selectedGroupIsDefault
            outlined: true
            iconName: "delete_outline"
            tint: AppTheme.error
            tooltip: L10n.deviceGroupsDeleteConfirmTitle
            enabled: !header.controller.isMutating
            onClicked: header.deleteRequested()
        }
        ShellButton {
            objectName: "add-device-to-group"
            iconName: "add"
            text: L10n.deviceGroupsAddDevices
            enabled: !header.controller.isMutating
            onClicked: header.addRequested()
        }
    }
}
