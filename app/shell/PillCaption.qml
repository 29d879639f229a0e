import QtQuick
import Wendro.Shell
import QtQuick.Layouts

// A small pill caption: an icon and a short text on the accent tint.
Rectangle {
    id: pill
    property string icon
    property string text
    property color accent: AppTheme.primary
    property color tint: AppTheme.primaryContainer

    implicitWidth: row.implicitWidth + 24
    implicitHeight: 30
    radius: 15
    color: tint
    // Pills also carry states (a download's): they are announced by their text.
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: AppTheme.spacing(1.5)
        AppIcon { name: pill.icon; size: 16; color: pill.accent }
        CaptionText {
            text: pill.text
            color: pill.accent
            font.pixelSize: AppTheme.textLabel
            font.weight: Font.Bold
        }
    }
}
