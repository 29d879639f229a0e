import QtQuick
import Wendro.Shell

// A row's mark: a link on orange for link-share downloads; for device transfers an arrow out
// (sent) or in (received) on the primary tint.
Rectangle {
    property bool isLinkShare: false
    property bool isSend: true

    implicitWidth: 40
    implicitHeight: 40
    radius: AppTheme.controlRadius
    color: isLinkShare ? AppTheme.linkAccentContainer : AppTheme.primaryContainer
    Accessible.ignored: true

    AppIcon {
        anchors.centerIn: parent
        name: parent.isLinkShare ? "link" : parent.isSend ? "north_east" : "south_west"
        size: 22
        color: parent.isLinkShare ? AppTheme.linkAccent : AppTheme.primary
    }
}
