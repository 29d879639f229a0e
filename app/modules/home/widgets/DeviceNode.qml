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
        border.color: AppTheme.alpha(AppTheme.primary, 0.25)
        AppIcon { anchors.centerIn: parent; name: icon; size: compact ? 26 : 32; color: AppTheme.primary }
    }
    CaptionText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: label
        color: AppTheme.textOnSurface
        font.pixelSize: AppTheme.textLabel
        font.weight: Font.DemiBold
    }
}
