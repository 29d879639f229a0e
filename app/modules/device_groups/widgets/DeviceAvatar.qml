import QtQuick
import Wendro.Shell
import Wendro.DeviceGroups

// A 44 by 44 tile with the platform's icon and a status dot at its lower right: tinted with a
// green dot when the device is online, light grey with a grey dot when it is not.
Item {
    id: avatar
    property string platform
    property bool online: false

    implicitWidth: 44
    implicitHeight: 44

    Rectangle {
        anchors.fill: parent
        radius: AppTheme.controlRadius
        color: avatar.online ? AppTheme.primaryContainer : AppTheme.pageBackground
        border.width: avatar.online ? 0 : 1
        border.color: AppTheme.outlineVariant
        AppIcon {
            anchors.centerIn: parent
            name: DeviceGroupsText.platformIcon(avatar.platform)
            size: 22
            color: avatar.online ? AppTheme.primary : AppTheme.textOnSurfaceVariant
        }
    }
    Rectangle {
        width: 12
        height: 12
        radius: AppTheme.badgeRadius
        x: parent.width - width + 2
        y: parent.height - height + 2
        color: avatar.online ? AppTheme.secondary : AppTheme.neutral
        border.width: 2
        border.color: AppTheme.surface
    }
}
