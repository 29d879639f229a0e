import QtQuick
import Wendro.Shell

// One device of the hero's illustration: an icon tile over its label.
Column {
    id: node
    property string icon
    property string label
    property bool compact: false
    spacing: AppTheme.spacing(1.5)
    Accessible.ignored: true

    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: node.compact ? 52 : 64
        height: width
        radius: AppTheme.panelRadius
        color: AppTheme.surface
        border.width: 1
        border.color: AppTheme.alpha(AppTheme.primary, 0.25)
        AppIcon { anchors.centerIn: parent; name: node.icon; size: node.compact ? 26 : 32; color: AppTheme.primary }
    }
    CaptionText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: node.label
        color: AppTheme.textOnSurface
        font.pixelSize: AppTheme.textLabel
        font.weight: Font.DemiBold
    }
}
