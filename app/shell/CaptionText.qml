import QtQuick
import Wendro.Shell

// Small print: labels, captions and section headers.
Text {
    color: AppTheme.textOnSurfaceVariant
    font.pixelSize: AppTheme.textCaption
}
