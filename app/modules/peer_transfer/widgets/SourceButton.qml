import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell

// A content source button: icon beside the label (52 high), or above it in a compact card (at
// least 76 high).
AbstractButton {
    id: button
    property string iconName
    property bool compact: false

    hoverEnabled: enabled
    implicitHeight: compact ? Math.max(76, column.implicitHeight + 20) : 52
    implicitWidth: compact ? column.implicitWidth + 16 : row.implicitWidth + 28
    Accessible.role: Accessible.Button
    Accessible.name: text
    FocusRing { target: button }
    // Greyed and without hover while disabled, like every button of the kit.
    readonly property color foreground: enabled ? AppTheme.primary : AppTheme.disabledText

    background: Rectangle {
        radius: AppTheme.controlRadius
        color: !button.enabled ? AppTheme.disabledContainer
               : button.down ? AppTheme.alpha(AppTheme.primary, 0.16)
               : button.hovered ? AppTheme.alpha(AppTheme.primary, 0.1) : AppTheme.primaryContainer
        border.width: button.visualFocus ? 2 : 0
        border.color: AppTheme.primary
    }
    contentItem: Item { // qmllint disable deferred-property-id
        RowLayout {
            id: row
            visible: !button.compact
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: AppTheme.spacing(2)
            AppIcon { name: button.iconName; size: 20; color: button.foreground }
            BodyText {
                Layout.fillWidth: true
                text: button.text
                color: button.foreground
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
        ColumnLayout {
            id: column
            visible: button.compact
            anchors.centerIn: parent
            width: parent.width
            spacing: AppTheme.spacing(1.5)
            AppIcon { Layout.alignment: Qt.AlignHCenter; name: button.iconName; size: 24; color: button.foreground }
            BodyText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: button.text
                color: button.foreground
                font.weight: Font.DemiBold
                font.pixelSize: AppTheme.textLabel
                wrapMode: Text.Wrap
                // Up to two lines under the icon.
                property bool mayWrap: true
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
    }
}
