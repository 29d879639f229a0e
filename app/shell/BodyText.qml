import QtQuick
import Wendro.Shell

// Running text in the secondary text colour.
Text {
    color: AppTheme.textOnSurfaceVariant
    font.pixelSize: AppTheme.textBody
}
