import QtQuick
import Wendro.Shell
import Wendro.Network

// A small rounded label in the colour of a tone or kind.
Rectangle {
    id: badge
    property string text
    property string role

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: NetworkColors.tint(role)

    CaptionText {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: NetworkColors.accent(badge.role)
        font.pixelSize: AppTheme.textCaptionSmall
        font.weight: Font.Bold
    }
}
