import QtQuick
import Wendro.Shell

// One device of the hero's illustration: an icon tile over its label.
Column {
    property string icon
    property string label
    property bool compact: false
    spacing: 6
    Accessible.ignored: true

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: compact ? 52 : 64
        height: width
        radius: 16
        color: AppTheme.surface
        border.width: 1
        border.color: Qt.rgba(0.19, 0.36, 0.91, 0.25)
        AppIcon { anchors.centerIn: parent; name: icon; size: compact ? 26 : 32; color: AppTheme.primary }
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: label
        color: AppTheme.textOnSurface
        font.pixelSize: 13
        font.weight: Font.DemiBold
    }
}
