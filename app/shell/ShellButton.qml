import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The application's buttons: "filled", "danger" (filled in the error colour), "outlined" or
// "text", with an optional leading or trailing icon, a corner radius of 12 and a minimum touch
// size of 44. Without a text it is a square icon button; its `tooltip` then names it.
// A disabled button is greyed (fill, border, text and icon) and shows no hover.
Button {
    id: button
    property string kind: "filled"
    property string iconName
    property bool trailingIcon: false
    property string tooltip
    // Work under way: a small spinner takes the leading icon's place.
    property bool busy: false
    // The text and icon colour of an enabled "outlined" or "text" button (the error colour for
    // a destructive one).
    property color tint: iconOnly ? AppTheme.textOnSurfaceVariant : AppTheme.primary
    // Shows only the icon, with the text as its tooltip, where the full button has no room.
    property bool collapsed: false
    readonly property bool iconOnly: (text === "" || collapsed) && iconName !== ""
    // The width of the button with its text, also while it is collapsed.
    readonly property real fullWidth: Math.max(AppTheme.minTouchSize, label.implicitWidth + (iconName !== "" ? 19 + AppTheme.spacing(2) : 0)
                                                                     + 2 * (kind === "text" ? AppTheme.spacing(3) : AppTheme.spacing(4.5)))
    readonly property bool solid: kind === "filled" || kind === "danger"
    readonly property color solidColour: kind === "danger" ? AppTheme.error : AppTheme.primary
    readonly property color foreground: !enabled ? AppTheme.disabledText : solid ? AppTheme.textOnPrimary : tint
    readonly property color _wash: iconOnly ? AppTheme.primary : tint

    implicitHeight: Math.max(AppTheme.minTouchSize, contentItem.implicitHeight + AppTheme.spacing(4))
    implicitWidth: iconOnly ? AppTheme.minTouchSize
                            : Math.max(AppTheme.minTouchSize, contentItem.implicitWidth + leftPadding + rightPadding)
    leftPadding: iconOnly ? 0 : kind === "text" ? AppTheme.spacing(3) : AppTheme.spacing(4.5)
    rightPadding: leftPadding
    hoverEnabled: enabled
    Accessible.name: text !== "" ? text : tooltip
    ToolTip.visible: hovered && ToolTip.text !== ""
    ToolTip.text: tooltip !== "" ? tooltip : collapsed ? text : ""
    ToolTip.delay: 400

    // The label's width is read for `fullWidth`, so the content is built at once.
    contentItem: RowLayout { // qmllint disable deferred-property-id
        spacing: AppTheme.spacing(2)
        Item {
            visible: button.iconOnly
            Layout.fillWidth: true
        }
        AppIcon {
            visible: button.iconName !== "" && !button.trailingIcon && !button.busy
            name: button.iconName
            size: button.iconOnly ? 20 : 19
            color: button.foreground
        }
        BusyIndicator {
            visible: button.busy
            running: visible
            padding: 0
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        BodyText {
            id: label
            visible: !button.iconOnly
            text: button.text
            color: button.foreground
            font.weight: Font.DemiBold
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
        AppIcon {
            visible: button.iconName !== "" && button.trailingIcon
            name: button.iconName
            size: 19
            color: button.foreground
        }
        Item {
            visible: button.iconOnly
            Layout.fillWidth: true
        }
    }
    background: Rectangle {
        radius: AppTheme.controlRadius
        color: {
            if (button.solid) {
                if (!button.enabled)
                    return AppTheme.disabledContainer;
                return button.down ? Qt.darker(button.solidColour, 1.15)
                                   : button.hovered ? Qt.darker(button.solidColour, 1.07) : button.solidColour;
            }
            if (!button.enabled)
                return button.kind === "outlined" ? AppTheme.disabledSurface : "transparent";
            return button.down ? AppTheme.alpha(button._wash, 0.14)
                               : button.hovered ? AppTheme.alpha(button._wash, 0.07) : "transparent";
        }
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: button.enabled ? AppTheme.outline : AppTheme.outlineVariant
    }
    FocusRing { target: button }
}
