import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// The selected group: its header and its members, or the empty states when no group is
// selected or the group has no members.
SurfaceCard {
    id: panel
    required property DeviceGroupsController controller
    signal renameRequested()
    signal deleteRequested()
    signal addRequested()
    signal removeRequested(string deviceId, string storedName)

    padding: AppTheme.spacing(5)

    ColumnLayout {
        width: parent.width
        spacing: AppTheme.spacing(3.5)

        EmptyState {
            objectName: "device-groups-none"
            visible: !(panel.controller ? panel.controller.hasSelectedGroup : false)
            Layout.fillWidth: true
            icon: "hub"
            title: L10n.deviceGroupsNoGroupsTitle
            text: L10n.deviceGroupsNoGroupsText
        }

        MemberPanelHeader {
            objectName: "device-group-header"
            visible: (panel.controller ? panel.controller.hasSelectedGroup : false)
            Layout.fillWidth: true
            controller: panel.controller
            onRenameRequested: panel.renameRequested()
            onDeleteRequested: panel.deleteRequested()
            onAddRequested: panel.addRequested()
        }
        Rectangle {
            visible: (panel.controller ? panel.controller.hasSelectedGroup : false)
            Layout.fillWidth: true
            implicitHeight: 1
            color: AppTheme.outlineVariant
        }

        EmptyState {
            objectName: "device-group-members-empty"
            visible: (panel.controller ? panel.controller.hasSelectedGroup : false) && (panel.controller ? panel.controller.members.count : 0) === 0
            Layout.fillWidth: true
            icon: "devices"
            title: L10n.deviceGroupsNoMembersTitle
            text: L10n.deviceGroupsNoMembersText
            buttonLabel: L10n.deviceGroupsAddDevices
            buttonObjectName: "add-devices-empty"
            buttonEnabled: !(panel.controller ? panel.controller.isMutating : false)
            onButtonClicked: panel.addRequested()
        }

        Repeater {
            model: (panel.controller ? panel.controller.hasSelectedGroup : false) ? (panel.controller ? panel.controller.members : null) : null
            delegate: ColumnLayout {
                id: entry
                required property int index
                required property string deviceId
                required property string shownName
                required property string storedName
                required property string platform
                required property string shortId
                required property bool online
                Layout.fillWidth: true
                spacing: AppTheme.spacing(3)
                Rectangle {
                    visible: entry.index > 0
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: AppTheme.outlineVariant
                }
                MemberRow {
                    Layout.fillWidth: true
                    deviceId: entry.deviceId
                    shownName: entry.shownName
                    storedName: entry.storedName
                    platform: entry.platform
                    shortId: entry.shortId
                    online: entry.online
                    // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                    // qmllint disable unqualified
                    busy: (panel.controller ? panel.controller.isMutating : false)
                    onRemoveRequested: panel.removeRequested(entry.deviceId, entry.storedName)
                    // qmllint enable unqualified
                }
            }
        }
    }
}
