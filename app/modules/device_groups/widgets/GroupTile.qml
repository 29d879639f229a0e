import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// One group of the list: its mark, name, default badge and member count, and a menu with Rename
// and (except for the default group) Delete. A tap selects the group, also while a change runs.
AbstractButton {
    id: tile
    required property string groupId
    required property string name
    required property bool isDefault
    required property int memberCount
    property bool selected: false
    property bool busy: false
    signal renameRequested()
    signal deleteRequested()

    objectName: "device-group-" + groupId
    implicitHeight: Math.max(68, row.implicitHeight + 20)
    hoverEnabled: true
    Accessible.name: DeviceGroupsText.groupName(name, isDefault)
    FocusRing { target: tile; inset: true; cornerRadius: AppTheme.tileRadius }
    Accessible.role: Accessible.Button
    Accessible.selectable: true
    Accessible.selected: selected

    background: Rectangle {
        radius: AppTheme.tileRadius
        color: tile.selected ? AppTheme.primaryContainer : tile.hovered ? AppTheme.pageBackground : "transparent"
        border.width: tile.selected ? 1 : 0
        border.color: AppTheme.alpha(AppTheme.primary, 0.35)
    }
    contentItem: RowLayout { // qmllint disable deferred-property-id
        id: row
        spacing: AppTheme.spacing(2.5)
        GroupMark {
            Layout.leftMargin: AppTheme.spacing(1.5)
            selected: tile.selected
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.75)
            GroupNameLine {
                Layout.fillWidth: true
                nameObjectName: "device-group-name-" + tile.groupId
                text: DeviceGroupsText.groupName(tile.name, tile.isDefault)
                pixelSize: AppTheme.textBody
                color: tile.selected ? AppTheme.textOnPrimaryContainer : AppTheme.textOnSurface
                isDefault: tile.isDefault
                badgeText: L10n.deviceGroupsDefaultBadge
            }
            CaptionText {
                Layout.fillWidth: true
                text: L10n.deviceGroupsMemberCount(tile.memberCount)
                elide: Text.ElideRight
            }
        }
        ShellButton {
            kind: "text"
            id: menuButton
            objectName: "device-group-actions-" + tile.groupId
            // Narrower than a full touch target, so that the name keeps its room; as tall as one.
            implicitWidth: 36
            iconName: "more_vert"
            tooltip: L10n.deviceGroupsGroupActions
            enabled: !tile.busy
            onClicked: actions.open()

            Menu {
                id: actions
                // "rename" or "delete": acted on once the menu has closed, so that the dialog it
                // opens keeps the focus.
                property string chosen
                y: menuButton.height
                onAboutToShow: chosen = ""
                onClosed: {
                    if (chosen === "rename")
                        tile.renameRequested();
                    else if (chosen === "delete")
                        tile.deleteRequested();
                    chosen = "";
                }
                MenuItem {
                    objectName: "device-group-rename-" + tile.groupId
                    text: L10n.deviceGroupsRename
                    onTriggered: actions.chosen = "rename"
                }
                MenuItem {
                    objectName: "device-group-delete-" + tile.groupId
                    visible: !tile.isDefault
                    height: visible ? implicitHeight : 0
                    text: L10n.deviceGroupsDelete
                    onTriggered: actions.chosen = "delete"
                }
            }
        }
    }
}
