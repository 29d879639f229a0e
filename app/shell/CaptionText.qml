import QtQuick
import Wendro.Shell

// Small print: labels, captions and section headers.
Text {
    // A name or a path: it may be cut with an ellipsis when short of room; other texts never are.
    property bool mayElide: false
    // Read out as shown, in the language shown, also after a change of language.
    Accessible.name: text
    color: AppTheme.textOnSurfaceVariant
    font.pixelSize: AppTheme.textCaption
}
