import QtQuick
import Wendro.Shell

// Short bold text in a small box; `tone` is "primary", "success" or "neutral".
Rectangle {
    id: badge
    property string text
    property string tone: "primary"
    readonly property color foreground: tone === "primary" ? AppTheme.primary
                                        : tone === "success" ? AppTheme.textOnSecondaryContainer : AppTheme.textOnSurfaceVariant

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 6
    radius: 6
    color: tone === "primary" ? AppTheme.primaryContainer
           : tone === "success" ? AppTheme.secondaryContainer : AppTheme.pageBackground
    border.width: tone === "neutral" ? 1 : 0
    border.color: AppTheme.outlineVariant

    CaptionText {
        id: label
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        color: badge.foreground
        font.pixelSize: AppTheme.textCaptionSmall
        font.weight: Font.Bold
    }
}
