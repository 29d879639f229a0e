import QtQuick
import Wendro.Shell

// A heading: card titles by default; `font.pixelSize` picks another size of the type scale.
Text {
    // A name or a path: it may be cut with an ellipsis when short of room; other texts never are.
    property bool mayElide: false
    // Read out as shown, in the language shown, also after a change of language.
    Accessible.name: text
    color: AppTheme.textOnSurface
    font.pixelSize: AppTheme.textTitle
    font.weight: Font.Bold
}
