import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell

// One language option: icon, title over subtitle and a circular mark, filled with a check when
// selected. Announced as a button with its selected state.
AbstractButton {
    id: tile
    property string iconName
    property string title
    property string subtitle
    property bool selected: false

    hoverEnabled: true
    implicitHeight: Math.max(76, layout.implicitHeight + 32)
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.checkable: true
    Accessible.checked: selected
    FocusRing { target: tile; cornerRadius: AppTheme.panelRadius }
    Accessible.selectable: true
    Accessible.selected: selected

    background: Rectangle {
        radius: AppTheme.panelRadius
        color: tile.selected ? AppTheme.primaryContainer : (tile.hovered ? "#FBFCFE" : AppTheme.surface)
        border.width: tile.selected ? 2 : 1
        border.color: tile.selected ? AppTheme.primary : AppTheme.outlineVariant
        Behavior on color { ColorAnimation { duration: 150 } }
    }
    // The content names its parts by id, so it is built at once instead of deferred.
    contentItem: Item { // qmllint disable deferred-property-id
        RowLayout {
            id: layout
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: AppTheme.spacing(4.5)
            anchors.rightMargin: AppTheme.spacing(4.5)
            spacing: AppTheme.spacing(3.5)
            Rectangle {
                implicitWidth: 44
                implicitHeight: 44
                radius: AppTheme.controlRadius
                color: tile.selected ? AppTheme.surface : AppTheme.pageBackground
                AppIcon { anchors.centerIn: parent; name: tile.iconName; color: tile.selected ? AppTheme.primary : AppTheme.textOnSurfaceVariant }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(0.75)
                TitleText {
                    Layout.fillWidth: true
                    text: tile.title
                    color: tile.selected ? AppTheme.textOnPrimaryContainer : AppTheme.textOnSurface
                    font.pixelSize: AppTheme.textSubtitle
                    elide: Text.ElideRight
                }
                BodyText {
                    Layout.fillWidth: true
                    text: tile.subtitle
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                }
            }
            Rectangle {
                objectName: "selectionMark"
                implicitWidth: 24
                implicitHeight: 24
                radius: AppTheme.controlRadius
                color: tile.selected ? AppTheme.primary : "transparent"
                border.width: tile.selected ? 0 : 2
                border.color: AppTheme.outline
                AppIcon { anchors.centerIn: parent; visible: tile.selected; name: "check"; size: 17; color: AppTheme.textOnPrimary }
            }
        }
    }
}
