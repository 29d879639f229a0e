import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic

// One destination of the narrow layout's bottom navigation bar.
AbstractButton {
    id: item
    property string label
    property string iconName
    property string selectedIconName
    property bool selected: false

    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selectable: true
    Accessible.selected: selected

    background: Item {}
    FocusRing { target: item; inset: true }
    // The content names its parts by id, so it is built at once instead of deferred.
    contentItem: Item { // qmllint disable deferred-property-id
        Rectangle {
            id: pill
            anchors.horizontalCenter: parent.horizontalCenter
            y: 10
            width: 60
            height: 30
            radius: 15
            color: item.selected ? AppTheme.primaryContainer : (item.hovered ? AppTheme.alpha(AppTheme.primary, 0.06) : "transparent")
            Behavior on color { ColorAnimation { duration: 200 } }
            AppIcon {
                anchors.centerIn: parent
                name: item.selected ? item.selectedIconName : item.iconName
                size: 22
                color: item.selected ? AppTheme.textOnPrimaryContainer : AppTheme.textOnSurfaceVariant
            }
        }
        CaptionText {
            anchors.top: pill.bottom
            anchors.topMargin: AppTheme.spacing(1.25)
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 2
            horizontalAlignment: Text.AlignHCenter
            // A label longer than its quarter of the bar is set smaller, never cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            text: item.label
            color: item.selected ? AppTheme.textOnSurface : AppTheme.textOnSurfaceVariant
            font.weight: item.selected ? Font.Bold : Font.Medium
            Accessible.ignored: true
        }
    }
}
