import QtQuick
import Wendro.Shell

// The label of one day's group, above its card.
Item {
    id: header
    objectName: "history-day"
    required property string section

    implicitHeight: label.implicitHeight + AppTheme.spacing(5) + AppTheme.spacing(2)
    Accessible.role: Accessible.Heading
    Accessible.name: section

    CaptionText {
        id: label
        x: 4
        anchors.bottom: parent.bottom
        anchors.bottomMargin: AppTheme.spacing(2)
        text: header.section
        font.pixelSize: AppTheme.textLabel
        font.weight: Font.Bold
        Accessible.ignored: true
    }
}
