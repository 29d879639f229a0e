import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.DeviceGroups

// One member: its avatar, the name it is shown by (the online peer's current one), platform and
// short id, the online badge and the button that removes it from the group.
RowLayout {
    id: row
    required property string deviceId
    required property string shownName
    required property string storedName
    required property string platform
    required property string shortId
    required property bool online
    property bool busy: false
    signal removeRequested()

    objectName: "device-group-member-" + deviceId
    spacing: 14

    DeviceAvatar {
        platform: row.platform
        online: row.online
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 3
        TitleText {
            Layout.fillWidth: true
            text: row.shownName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: AppTheme.textBody
        }
        CaptionText {
            Layout.fillWidth: true
            text: DeviceGroupsText.platformLabel(row.platform) + " · " + row.shortId
            textFormat: Text.PlainText
            elide: Text.ElideRight
        }
    }
    Badge {
        text: row.online ? L10n.deviceGroupsOnline : L10n.deviceGroupsOffline
        tone: row.online ? "success" : "neutral"
    }
    IconAction {
        objectName: "remove-member-" + row.deviceId
        iconName: "remove_circle_outline"
        tooltip: L10n.deviceGroupsRemoveFromGroup
        enabled: !row.busy
        onClicked: row.removeRequested()
    }
}
