import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// One line of the incoming offer: an icon, a short label and the value right-aligned in at most
// two lines. The value may come from the other device, so it is plain text.
RowLayout {
    id: row
    property string iconName
    property string label
    property string value
    Layout.fillWidth: true
    spacing: AppTheme.spacing(2.5)

    AppIcon { name: row.iconName; size: 20; color: AppTheme.textOnSurfaceVariant; Layout.alignment: Qt.AlignTop }
    // Label and value share the first line's baseline, whatever the script.
    CaptionText {
        text: row.label
        font.pixelSize: AppTheme.textBodySmall
        Layout.alignment: Qt.AlignBaseline
    }
    // A value too long for its two lines is cut in its middle: a file name keeps its extension.
    MiddleCutText {
        objectName: row.objectName + "-value"
        Layout.fillWidth: true
        wholeName: row.value
        color: AppTheme.textOnSurface
        Layout.alignment: Qt.AlignBaseline
        horizontalAlignment: Text.AlignRight
        Accessible.name: row.label + ": " + row.value
    }
}
