import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A centred block: an icon, a bold title, a text of at most 360 wide and, when a button label
// is given, a filled button with an add icon.
ColumnLayout {
    id: empty
    property string icon: "devices"
    property string title
    property string text
    property string buttonLabel
    property string buttonObjectName
    property bool buttonEnabled: true
    signal buttonClicked()

    spacing: AppTheme.spacing(2.5)

    AppIcon {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: AppTheme.spacing(4.5)
        name: empty.icon
        size: 40
        color: AppTheme.textOnSurfaceVariant
    }
    TitleText {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 360
        text: empty.title
        font.pixelSize: AppTheme.textSubtitle
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    BodyText {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 360
        text: empty.text
        font.pixelSize: AppTheme.textBodySmall
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
    ShellButton {
        objectName: empty.buttonObjectName
        visible: empty.buttonLabel !== ""
        enabled: empty.buttonEnabled
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: AppTheme.spacing(1.5)
        Layout.bottomMargin: AppTheme.spacing(4.5)
        text: empty.buttonLabel
        iconName: "add"
        onClicked: empty.buttonClicked()
    }
    Item {
        visible: empty.buttonLabel === ""
        Layout.preferredHeight: 12
    }
}
