import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// One shortcut: icon, title, subtitle and a text button; only the button acts.
Rectangle {
    id: tile
    property string icon
    property string title
    property string subtitle
    property string actionLabel
    signal activated()

    implicitHeight: layout.implicitHeight + 32
    radius: AppTheme.tileRadius
    color: AppTheme.pageBackground
    border.width: 1
    border.color: AppTheme.outlineVariant

    RowLayout {
        id: layout
        x: 16
        y: 16
        width: tile.width - 32
        spacing: AppTheme.spacing(3)
        AppIcon { Layout.alignment: Qt.AlignTop; name: tile.icon; color: AppTheme.primary }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.75)
            BodyText {
                Layout.fillWidth: true
                text: tile.title
                color: AppTheme.textOnSurface
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            CaptionText {
                Layout.fillWidth: true
                text: tile.subtitle
                font.pixelSize: AppTheme.textLabel
                wrapMode: Text.Wrap
            }
        }
        ShellButton {
            objectName: "action"
            kind: "text"
            text: tile.actionLabel
            onClicked: tile.activated()
        }
    }
}
