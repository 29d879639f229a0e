import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The application's buttons: "filled", "outlined" or "text", with an optional leading or
// trailing icon, a corner radius of 12 and a minimum touch size of 44.
Button {
    id: button
    property string kind: "filled"
    property string iconName
    property bool trailingIcon: false
    readonly property color foreground: kind === "filled" ? AppTheme.textOnPrimary : AppTheme.primary

    implicitHeight: Math.max(AppTheme.minTouchSize, contentItem.implicitHeight + 16)
    implicitWidth: Math.max(AppTheme.minTouchSize, contentItem.implicitWidth + leftPadding + rightPadding)
    leftPadding: kind === "text" ? 12 : 18
    rightPadding: kind === "text" ? 12 : 18
    hoverEnabled: true
    Accessible.name: text

    contentItem: RowLayout {
        spacing: 8
        AppIcon {
            visible: button.iconName !== "" && !button.trailingIcon
            name: button.iconName
            size: 19
            color: button.foreground
        }
        BodyText {
            text: button.text
            color: button.foreground
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignVCenter
        }
        AppIcon {
            visible: button.iconName !== "" && button.trailingIcon
            name: button.iconName
            size: 19
            color: button.foreground
        }
    }
    background: Rectangle {
        radius: AppTheme.controlRadius
        color: button.kind === "filled"
               ? (button.down ? Qt.darker(AppTheme.primary, 1.15) : button.hovered ? Qt.darker(AppTheme.primary, 1.07) : AppTheme.primary)
               : (button.down ? AppTheme.alpha(AppTheme.primary, 0.14) : button.hovered ? AppTheme.alpha(AppTheme.primary, 0.07) : "transparent")
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: AppTheme.outline
    }
}
