import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// The device groups page: the groups and the members of the selected one with their online
// state; creating, renaming and deleting groups, adding and removing members. Everything comes
// from the controller; each flow waits for its dialog and then asks the controller.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the device groups binding registered it for the route.
    required property DeviceGroupsController controller
    // The route's controller is released while the page is still fading out: from then on it
    // reads as null, so the bindings of this page and its panels read it guarded.

    // A later load neither hides groups that are shown nor shows its error over them.
    readonly property bool showLoading: controller !== null && controller.isLoading && controller.groups.count === 0
    readonly property bool showError: controller !== null && !showLoading && controller.errorMessage !== ""
                                      && controller.groups.count === 0

    currentRoute: AppRoutes.name(AppRoutes.DeviceGroups)
    selectedRoute: AppRoutes.name(AppRoutes.PeerTransfer)
    title: L10n.deviceGroupsTitle

    function _createGroup() {
        nameDialog.mode = "create";
        nameDialog.show(L10n.deviceGroupsNewGroup, L10n.deviceGroupsCreate, "");
    }

    function _renameGroup(groupId: string, name: string) {
        nameDialog.mode = "rename";
        nameDialog.groupId = groupId;
        nameDialog.storedName = name;
        nameDialog.show(L10n.deviceGroupsRenameTitle, L10n.deviceGroupsSave, name);
    }

    function _deleteGroup(groupId: string, name: string, isDefault: bool) {
        if (isDefault)
            return;
        deleteDialog.groupId = groupId;
        deleteDialog.text = L10n.deviceGroupsDeleteConfirmText(DeviceGroupsText.groupName(name, isDefault));
        deleteDialog.open();
    }

    function _removeMember(deviceId: string, storedName: string) {
        const group = (page.controller ? page.controller.hasSelectedGroup : false)
                ? DeviceGroupsText.groupName((page.controller ? page.controller.selectedGroupName : ""), (page.controller ? page.controller.selectedGroupIsDefault : false))
                : L10n.deviceGroupsTitle;
        removeDialog.deviceId = deviceId;
        removeDialog.text = L10n.deviceGroupsRemoveConfirmText(storedName, group);
        removeDialog.open();
    }

    function _addDevices() {
        addDialog.show(page.controller.onlineCandidates(), page.controller.historicalCandidates());
    }

    // A positioner, not a layout: the blocks' heights follow their widths (wrapped texts), which a
    // layout around them would chase in a polish loop.
    Column {
        id: content
        objectName: "deviceGroupsContent"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(5)

        Item {
            objectName: "device-groups-loading"
            visible: page.showLoading
            width: content.width
            height: 360
            BusyIndicator {
                anchors.centerIn: parent
                running: page.showLoading
            }
        }

        SurfaceCard {
            objectName: "device-groups-error"
            visible: page.showError
            width: content.width
            padding: AppTheme.spacing(7)
            ColumnLayout {
                width: parent.width
                spacing: AppTheme.spacing(3)
                AppIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "error_outline"
                    size: 40
                    color: AppTheme.error
                }
                TitleText {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: parent.width
                    text: L10n.deviceGroupsLoadErrorTitle
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                BodyText {
                    objectName: "device-groups-error-message"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: parent.width
                    text: (page.controller ? page.controller.errorMessage : "")
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                ShellButton {
                    objectName: "device-groups-retry"
                    Layout.alignment: Qt.AlignHCenter
                    text: L10n.deviceGroupsRetry
                    iconName: "refresh"
                    onClicked: page.controller.requestReload()
                }
            }
        }

        PageHeading {
            objectName: "device-groups-heading"
            visible: !page.showLoading && !page.showError
            width: content.width
            busy: (page.controller ? page.controller.isMutating : false)
            onCreateRequested: page._createGroup()
        }

        GridLayout {
            id: panels
            objectName: "deviceGroupsPanels"
            // By the window's width, not the body's.
            readonly property bool sideBySide: page.width >= 780
            visible: !page.showLoading && !page.showError
            width: content.width
            columns: sideBySide ? 2 : 1
            columnSpacing: AppTheme.spacing(4)
            rowSpacing: AppTheme.spacing(3.5)

            GroupListPanel {
                objectName: "device-group-list"
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: !panels.sideBySide
                Layout.preferredWidth: panels.sideBySide ? 330 : -1
                controller: page.controller
                onCreateRequested: page._createGroup()
                onRenameRequested: (groupId, name) => page._renameGroup(groupId, name)
                onDeleteRequested: (groupId, name, isDefault) => page._deleteGroup(groupId, name, isDefault)
            }
            MemberPanel {
                objectName: "device-group-members"
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: true
                controller: page.controller
                onRenameRequested: page._renameGroup(page.controller.selectedGroupId, page.controller.selectedGroupName)
                onDeleteRequested: page._deleteGroup(page.controller.selectedGroupId, page.controller.selectedGroupName,
                                                     (page.controller ? page.controller.selectedGroupIsDefault : false))
                onAddRequested: page._addDevices()
                onRemoveRequested: (deviceId, storedName) => page._removeMember(deviceId, storedName)
            }
        }

        GroupNameDialog {
            id: nameDialog
            objectName: "device-group-name-dialog"
            // "create" or "rename"; a rename also keeps the group and its stored name.
            property string mode: "create"
            property string groupId
            property string storedName
            controller: page.controller
            onNameChosen: name => {
                if (nameDialog.mode === "create") {
                    page.controller.requestCreateGroup(name);
                    return;
                }
                if (name === nameDialog.storedName)
                    return;
                if ((page.controller ? page.controller.selectedGroupId : "") !== nameDialog.groupId)
                    page.controller.requestSelectGroup(nameDialog.groupId);
                page.controller.requestRenameSelectedGroup(name);
            }
        }

        ConfirmDialog {
            id: deleteDialog
            objectName: "delete-device-group-dialog"
            property string groupId
            namePrefix: "delete-device-group"
            title: L10n.deviceGroupsDeleteConfirmTitle
            confirmLabel: L10n.deviceGroupsDelete
            destructive: true
            onConfirmed: {
                if ((page.controller ? page.controller.selectedGroupId : "") !== deleteDialog.groupId)
                    page.controller.requestSelectGroup(deleteDialog.groupId);
                page.controller.requestDeleteSelectedGroup();
            }
        }

        ConfirmDialog {
            id: removeDialog
            objectName: "remove-member-dialog"
            property string deviceId
            namePrefix: "remove-member"
            title: L10n.deviceGroupsRemoveConfirmTitle
            confirmLabel: L10n.deviceGroupsRemove
            onConfirmed: page.controller.requestRemoveMember(removeDialog.deviceId)
        }

        AddDevicesDialog {
            id: addDialog
            objectName: "add-devices-dialog"
            onDevicesChosen: deviceIds => {
                if (deviceIds.length > 0)
                    page.controller.requestAddDevices(deviceIds);
            }
        }
    }
}
