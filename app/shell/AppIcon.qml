import QtQuick
import Wendro.Shell

// A glyph of the Material Icons font, named by its ligature ("home", "history", ...).
Text {
    property string name
    property real size: 22
    text: name
    font.family: AppTheme.iconFamily
    font.pixelSize: size
    font.weight: Font.Normal
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
    Accessible.ignored: true
}
