import QtQuick
import Wendro.Shell

// The result of a row as a pill: green for success, red for failure.
Rectangle {
    id: badge
    property bool success: true
    property string text

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 26
    radius: height / 2
    color: success ? AppTheme.successContainer : AppTheme.errorContainer
    Accessible.ignored: true

    CaptionText {
        id: label
        anchors.centerIn: parent
        text: badge.text
        font.weight: Font.Bold
        color: badge.success ? AppTheme.success : AppTheme.textOnErrorContainer
    }
}
