import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A button's content centred in it: an icon, or the spinner while `busy`, then the text.
Item {
    id: label
    property string text
    property string iconName
    property bool busy: false
    property color color: AppTheme.textOnPrimary
    property string spinnerName

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: AppTheme.spacing(2)
        Item {
            implicitWidth: 19
            implicitHeight: 19
            AppIcon {
                anchors.centerIn: parent
                visible: !label.busy
                name: label.iconName
                size: 19
                color: label.color
            }
            Spinner {
                objectName: label.spinnerName
                anchors.centerIn: parent
                visible: label.busy
                size: 19
                color: label.color
            }
        }
        BodyText {
            text: label.text
            color: label.color
            font.weight: Font.DemiBold
        }
    }
}
