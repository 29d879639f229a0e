import QtQuick
import Wendro.Shell

// Running text in the secondary text colour.
Text {
    // A name or a path: it may be cut with an ellipsis when short of room; other texts never are.
    property bool mayElide: false
    color: AppTheme.textOnSurfaceVariant
    font.pixelSize: AppTheme.textBody
}
