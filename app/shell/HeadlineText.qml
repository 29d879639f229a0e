import QtQuick
import Wendro.Shell

// A page heading in the heaviest weight.
Text {
    // Read out as shown, in the language shown, also after a change of language.
    Accessible.name: text
    color: AppTheme.textOnSurface
    font.pixelSize: AppTheme.textDisplay
    font.weight: AppTheme.headlineWeight
}
