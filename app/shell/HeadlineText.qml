import QtQuick
import Wendro.Shell

// A page heading in the heaviest weight.
Text {
    color: AppTheme.textOnSurface
    font.pixelSize: AppTheme.textDisplay
    font.weight: AppTheme.headlineWeight
}
