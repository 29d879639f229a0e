import QtQuick
import Wendro.Shell

// A flat card: white, with a 1-pixel outline border.
Rectangle {
    property real padding: AppTheme.cardPadding
    color: AppTheme.surface
    radius: AppTheme.cardRadius
    border.width: 1
    border.color: AppTheme.outlineVariant
}
