import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// The card of every group: a header with a New Device Group button and one tile per group, in
// the controller's order.
SurfaceCard {
    id: panel
    required property DeviceGroupsController controller
    signal createRequested()
    signal renameRequested(string groupId, string name)
    signal deleteRequested(string groupId, string name, bool isDefault)

    padding: AppTheme.spacing(3.5)

    ColumnLayout {
        width: parent.width
        spacing: AppTheme.spacing(1.5)

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: AppTheme.spacing(1.5)
            TitleText {
                Layout.fillWidth: true
                text: L10n.deviceGroupsAllGroups
                font.pixelSize: AppTheme.textSubtitle
                elide: Text.ElideRight
            }
            ShellButton {
                kind: "text"
                objectName: "device-group-list-create"
                iconName: "add"
                tint: AppTheme.primary
                tooltip: L10n.deviceGroupsNewGroup
                enabled: !(panel.controller ? panel.controller.isMutating : false)
                onClicked: panel.createRequested()
            }
        }

        Repeater {
            model: (panel.controller ? panel.controller.groups : null)
            delegate: GroupTile {
                id: tile
                Layout.fillWidth: true
                // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                // qmllint disable unqualified
                selected: tile.groupId === (panel.controller ? panel.controller.selectedGroupId : "")
                busy: (panel.controller ? panel.controller.isMutating : false)
                onClicked: panel.controller.requestSelectGroup(tile.groupId)
                onRenameRequested: panel.renameRequested(tile.groupId, tile.name)
                onDeleteRequested: panel.deleteRequested(tile.groupId, tile.name, tile.isDefault)
                // qmllint enable unqualified
            }
        }
    }
}
