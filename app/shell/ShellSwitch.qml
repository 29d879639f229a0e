import QtQuick
import QtQuick.Controls.Basic
import Wendro.Shell

// An on/off switch: on, a primary track with a white knob at the right; off, a grey outlined
// track with a grey knob at the left. Disabled, both are greyed and it ignores input.
Switch {
    id: control
    hoverEnabled: enabled
    implicitWidth: 52
    implicitHeight: AppTheme.minTouchSize
    padding: 0
    spacing: 0
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked

    indicator: Rectangle {
        implicitWidth: 48
        implicitHeight: 28
        x: control.width - width
        anchors.verticalCenter: parent.verticalCenter
        radius: height / 2
        color: !control.enabled ? (control.checked ? AppTheme.disabledText : AppTheme.disabledSurface)
             : control.checked ? AppTheme.primary : AppTheme.neutralContainer
        border.width: control.checked ? 0 : 1
        border.color: control.enabled ? AppTheme.outline : AppTheme.outlineVariant

        FocusRing { target: control; cornerRadius: 14 } // round as the track

        Rectangle {
            readonly property real edge: control.checked ? 22 : 16
            width: edge
            height: edge
            radius: edge / 2
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? parent.width - width - 3 : 6
            color: control.checked ? AppTheme.surface : control.enabled ? AppTheme.textOnSurfaceVariant : AppTheme.disabledText
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Item {}
}
