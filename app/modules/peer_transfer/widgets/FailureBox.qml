import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A red-tinted box with an error mark and a failure message, announced as it changes.
Rectangle {
    id: box
    property string message
    implicitHeight: row.implicitHeight + 20
    radius: AppTheme.controlRadius
    color: AppTheme.errorContainer
    border.width: 1
    border.color: AppTheme.alpha(AppTheme.error, 0.25)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    RowLayout {
        id: row
        x: 12
        y: 10
        width: box.width - 24
        spacing: AppTheme.spacing(2.5)
        AppIcon { Layout.alignment: Qt.AlignTop; name: "error"; size: 20; color: AppTheme.error }
        BodyText {
            Layout.fillWidth: true
            text: box.message
            color: AppTheme.textOnErrorContainer
            font.pixelSize: AppTheme.textBodySmall
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
}
