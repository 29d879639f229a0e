import QtQuick
import QtQuick.Controls.Basic
import Wendro.Shell

// A square icon button with a tooltip, optionally with an outline; `tint` colours its icon.
ToolButton {
    id: action
    property string iconName
    property string tooltip
    property bool outlined: false
    property color tint: AppTheme.textOnSurfaceVariant

    implicitWidth: AppTheme.minTouchSize
    implicitHeight: AppTheme.minTouchSize
    hoverEnabled: true
    Accessible.name: tooltip
    ToolTip.visible: hovered && tooltip !== ""
    ToolTip.text: tooltip
    ToolTip.delay: 400
    contentItem: AppIcon {
        name: action.iconName
        size: 20
        color: action.enabled ? action.tint : AppTheme.outline
    }
    background: Rectangle {
        radius: AppTheme.controlRadius
        color: action.down ? AppTheme.alpha(AppTheme.primary, 0.14) : action.hovered ? AppTheme.alpha(AppTheme.primary, 0.07) : "transparent"
        border.width: action.outlined ? 1 : 0
        border.color: AppTheme.outline
    }
}
