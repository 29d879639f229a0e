import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A panel's title over its explanatory line.
ColumnLayout {
    id: heading
    property string title
    property string subtitle

    spacing: AppTheme.spacing(1)
    TitleText {
        Layout.fillWidth: true
        text: heading.title
        wrapMode: Text.Wrap
    }
    BodyText {
        Layout.fillWidth: true
        text: heading.subtitle
        font.pixelSize: AppTheme.textBodySmall
        lineHeight: 1.25
        wrapMode: Text.Wrap
    }
}
