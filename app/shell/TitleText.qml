import QtQuick
import Wendro.Shell

// A heading: card titles by default; `font.pixelSize` picks another size of the type scale.
Text {
    color: AppTheme.textOnSurface
    font.pixelSize: AppTheme.textTitle
    font.weight: Font.Bold
}
