import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// The opening of a page: a pill caption with its icon, the headline and the explanation (at most
// 720 wide).
ColumnLayout {
    id: intro
    property string icon
    property string pill
    property string title
    property string text

    spacing: AppTheme.spacing(3.5)

    PillCaption {
        icon: intro.icon
        text: intro.pill
    }
    HeadlineText {
        Layout.topMargin: AppTheme.spacing(1)
        Layout.fillWidth: true
        text: intro.title
        wrapMode: Text.Wrap
    }
    BodyText {
        Layout.fillWidth: true
        Layout.maximumWidth: 720
        visible: intro.text !== ""
        text: intro.text
        lineHeight: 1.3
        wrapMode: Text.Wrap
    }
}
