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
    spacing: AppTheme.spacing(3.5)

    DeviceAvatar {
        platform: row.platform
        online: row.online
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: AppTheme.spacing(0.75)
        TitleText {
            Layout.fillWidth: true
            text: row.shownName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            mayElide: true
            maximumLineCount: 1
            font.pixelSize: AppTheme.textBody
        }
        // The short id tells devices apart: it stays whole, the platform label gives way.
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            CaptionText {
                Layout.fillWidth: true
                Layout.maximumWidth: Math.ceil(implicitWidth)
                Layout.preferredWidth: Math.ceil(implicitWidth)
                text: DeviceGroupsText.platformLabel(row.platform)
                textFormat: Text.PlainText
                elide: Text.ElideRight
                mayElide: true
            }
            CaptionText {
                objectName: "device-group-member-id-" + row.deviceId
                text: " · " + row.shortId
                textFormat: Text.PlainText
            }
            Item { Layout.fillWidth: true }
        }
    }
    ShellBadge {
        text: row.online ? L10n.deviceGroupsOnline : L10n.deviceGroupsOffline
        tone: row.online ? "success" : "neutral"
    }
    ShellButton {
        kind: "text"
        objectName: "remove-member-" + row.deviceId
        iconName: "remove_circle_outline"
        tooltip: L10n.deviceGroupsRemoveFromGroup
        enabled: !row.busy
        onClicked: row.removeRequested()
    }
}
