import QtQuick
import Wendro.Shell

// A short bold text in a small tinted box. `tone`: "primary", "success", "warning", "danger" or
// "neutral".
Rectangle {
    id: badge
    property string text
    property string tone: "primary"

    readonly property color foreground: tone === "success" ? AppTheme.success
                                      : tone === "warning" ? AppTheme.warning
                                      : tone === "danger" ? AppTheme.danger
                                      : tone === "neutral" ? AppTheme.textOnSurfaceVariant : AppTheme.primary
    readonly property color container: tone === "success" ? AppTheme.successContainer
                                     : tone === "warning" ? AppTheme.warningContainer
                                     : tone === "danger" ? AppTheme.dangerContainer
                                     : tone === "neutral" ? AppTheme.neutralContainer : AppTheme.primaryContainer

    implicitWidth: label.implicitWidth + AppTheme.spacing(3.5)
    implicitHeight: label.implicitHeight + AppTheme.spacing(1.5)
    radius: AppTheme.badgeRadius
    color: tone === "neutral" ? AppTheme.pageBackground : container
    border.width: tone === "neutral" ? 1 : 0
    border.color: AppTheme.outlineVariant
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: badge.foreground
        textFormat: Text.PlainText
        font.pixelSize: AppTheme.textCaptionSmall
        font.weight: Font.Bold
        wrapMode: Text.NoWrap
    }
}
