import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// Lets the user pick devices for the selected group from those online now and those seen
// before. Both lists are fixed when the dialog opens; the selection (lower-cased ids) is shared
// by both tabs. Add closes with the selection; Cancel, the close button, Escape and a tap
// outside close it with nothing.
ShellDialog {
    id: dialog
    // The list shown keeps a row that takes the keyboard focus in view.
    keyboardScroller: (tabs.currentIndex === 0 ? onlineScroll.contentItem : historyScroll.contentItem) as Flickable
    title: L10n.deviceGroupsAddDevices
    property var onlineRows: []
    property var historyRows: []
    property var selection: []
    // `deviceIds`: the chosen lower-cased ids, never empty.
    signal devicesChosen(var deviceIds)

    // Opens the dialog with these candidates (the controller's candidate records).
    function show(online, history) {
        dialog.onlineRows = online;
        dialog.historyRows = history;
        dialog.selection = [];
        tabs.currentIndex = 0;
        dialog.open();
    }

    function _isSelected(deviceId: string): bool {
        return dialog.selection.indexOf(deviceId) >= 0;
    }

    function _toggle(deviceId: string) {
        const next = dialog.selection.slice();
        const at = next.indexOf(deviceId);
        if (at >= 0)
            next.splice(at, 1);
        else
            next.push(deviceId);
        dialog.selection = next;
    }

    preferredWidth: 680
    // As tall as its content, at most 82 % of the window.
    height: Math.min(implicitHeight, (parent ? parent.height : 600) * 0.82)
    padding: AppTheme.cardPadding

    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: AppTheme.spacing(3.5)

        RowLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(3)
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(1)
                TitleText {
                    Layout.fillWidth: true
                    text: L10n.deviceGroupsAddDevices
                    wrapMode: Text.Wrap
                }
                BodyText {
                    Layout.fillWidth: true
                    text: L10n.deviceGroupsAddDevicesNote
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                }
            }
            ShellButton {
                kind: "text"
                objectName: "add-devices-close"
                Layout.alignment: Qt.AlignTop
                iconName: "close"
                tooltip: L10n.deviceGroupsClose
                onClicked: dialog.close()
            }
        }

        TabBar {
            id: tabs
            Layout.fillWidth: true
            background: Rectangle {
                color: "transparent"
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: AppTheme.outlineVariant }
            }
            Repeater {
                model: [
                    { name: "add-devices-online-tab", label: L10n.deviceGroupsOnlineTab(dialog.onlineRows.length) },
                    { name: "add-devices-history-tab", label: L10n.deviceGroupsHistoryTab(dialog.historyRows.length) }
                ]
                delegate: TabButton {
                    id: tab
                    required property var modelData
                    required property int index
                    objectName: modelData.name
                    text: modelData.label
                    FocusRing { target: tab; inset: true; cornerRadius: 0 }
                    contentItem: BodyText {
                        text: tab.text
                        horizontalAlignment: Text.AlignHCenter
                        // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                        // qmllint disable unqualified
                        color: tabs.currentIndex === tab.index ? AppTheme.primary : AppTheme.textOnSurfaceVariant
                        // qmllint enable unqualified
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    background: Rectangle {
                        color: "transparent"
                        Rectangle {
                            anchors.bottom: parent.bottom
                            width: parent.width
                            height: 2
                            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                            // qmllint disable unqualified
                            color: tabs.currentIndex === tab.index ? AppTheme.primary : "transparent"
                            // qmllint enable unqualified
                        }
                    }
                }
            }
        }

        StackLayout {
            id: pages
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            Layout.preferredHeight: Math.max(onlineList.implicitHeight, historyList.implicitHeight)
            currentIndex: tabs.currentIndex

            ScrollView {
                id: onlineScroll
                objectName: "add-devices-online-list"
                clip: true
                implicitHeight: onlineList.implicitHeight
                contentWidth: availableWidth
                // Both lists take the width of the pages, also the one not shown, whose height
                // (wrapped texts) counts for the dialog's.
                ColumnLayout {
                    id: onlineList
                    width: pages.width
                    spacing: AppTheme.spacing(1)
                    EmptyState {
                        visible: dialog.onlineRows.length === 0
                        Layout.fillWidth: true
                        icon: "wifi_find"
                        title: L10n.deviceGroupsNoOnlineTitle
                        text: L10n.deviceGroupsNoOnlineText
                    }
                    Repeater {
                        model: dialog.onlineRows
                        delegate: CandidateRow {
                            id: onlineRow
                            required property var modelData
                            Layout.fillWidth: true
                            objectName: "add-online-" + modelData.deviceId
                            online: true
                            platform: modelData.platform
                            name: modelData.displayName
                            shortId: modelData.shortId
                            detail: DeviceGroupsText.platformLabel(modelData.platform) + " · "
                                    + DeviceGroupsText.trustLabel(modelData.trust) + " · " + modelData.shortId
                            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                            // qmllint disable unqualified
                            ticked: dialog._isSelected(modelData.deviceId)
                            onClicked: dialog._toggle(onlineRow.modelData.deviceId)
                            // qmllint enable unqualified
                        }
                    }
                }
            }

            ScrollView {
                id: historyScroll
                objectName: "add-devices-history-list"
                clip: true
                implicitHeight: historyList.implicitHeight
                contentWidth: availableWidth
                ColumnLayout {
                    id: historyList
                    width: pages.width
                    spacing: AppTheme.spacing(1)
                    EmptyState {
                        visible: dialog.historyRows.length === 0
                        Layout.fillWidth: true
                        icon: "history"
                        title: L10n.deviceGroupsNoHistoryTitle
                        text: L10n.deviceGroupsNoHistoryText
                    }
                    Repeater {
                        model: dialog.historyRows
                        delegate: CandidateRow {
                            id: historyRow
                            required property var modelData
                            Layout.fillWidth: true
                            objectName: "add-history-" + modelData.deviceId
                            online: false
                            platform: modelData.platform
                            name: modelData.displayName
                            shortId: modelData.shortId
                            detail: DeviceGroupsText.platformLabel(modelData.platform) + " · "
                                    + L10n.deviceGroupsLastSeen(modelData.lastSeen, modelData.shortId)
                            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
                            // qmllint disable unqualified
                            ticked: dialog._isSelected(modelData.deviceId)
                            onClicked: dialog._toggle(historyRow.modelData.deviceId)
                            // qmllint enable unqualified
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(2.5)
            BodyText {
                objectName: "add-devices-summary"
                Layout.fillWidth: true
                text: dialog.selection.length === 0 ? L10n.deviceGroupsSelectPrompt : L10n.deviceGroupsSelectedCount(dialog.selection.length)
                font.pixelSize: AppTheme.textBodySmall
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ShellButton {
                objectName: "add-devices-cancel"
                kind: "text"
                text: L10n.deviceGroupsCancel
                onClicked: dialog.close()
            }
            ShellButton {
                objectName: "add-devices-confirm"
                text: L10n.deviceGroupsAdd
                enabled: dialog.selection.length > 0
                onClicked: {
                    const chosen = dialog.selection.slice();
                    dialog.close();
                    dialog.devicesChosen(chosen);
                }
            }
        }
    }
}
