import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic

// One entry of the side navigation panel; a compact tile is slightly smaller.
AbstractButton {
    id: tile
    property string label
    property string iconName
    property string selectedIconName
    property bool selected: false
    property bool compact: false

    implicitHeight: compact ? 42 : 48
    hoverEnabled: true
    checkable: false
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selectable: true
    Accessible.selected: selected

    FocusRing { target: tile; inset: true; ringColour: AppTheme.focusRingOnDark }

    background: Rectangle {
        radius: AppTheme.controlRadius
        color: tile.selected ? AppTheme.navSelected : (tile.hovered ? AppTheme.alpha(AppTheme.onDark, 0.05) : "transparent")
        Behavior on color { ColorAnimation { duration: 200 } }
    }

    // The content names its parts by id, so it is built at once instead of deferred.
    contentItem: Item { // qmllint disable deferred-property-id
        Rectangle {
            id: indicator
            x: 0
            anchors.verticalCenter: parent.verticalCenter
            width: 4
            height: tile.selected ? 22 : 8
            radius: 2
            opacity: tile.selected ? 1 : 0
            color: AppTheme.navIndicator
            Behavior on height { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
            Behavior on opacity { NumberAnimation { duration: 180 } }
        }
        AppIcon {
            id: glyph
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            name: tile.selected ? tile.selectedIconName : tile.iconName
            size: tile.compact ? 20 : 22
            color: tile.selected ? AppTheme.navIndicator : AppTheme.navMutedText
        }
        BodyText {
            anchors.left: glyph.right
            anchors.leftMargin: AppTheme.spacing(2.5)
            anchors.right: parent.right
            anchors.rightMargin: AppTheme.spacing(2)
            anchors.verticalCenter: parent.verticalCenter
            text: tile.label
            elide: Text.ElideRight
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: AppTheme.textCaptionSmall
            color: tile.selected ? AppTheme.navText : AppTheme.alpha(AppTheme.navText, 0.78)
            font.pixelSize: tile.compact ? AppTheme.textLabel : AppTheme.textBody
            font.weight: tile.selected ? Font.Bold : Font.Medium
            Accessible.ignored: true
        }
    }
}
