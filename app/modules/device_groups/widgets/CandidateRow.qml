import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell
import Wendro.DeviceGroups

// One device to choose in the add-devices dialog: avatar, name, a detail line and a check box.
// A tap anywhere on the row asks to tick or untick it; `ticked` shows the dialog's selection.
AbstractButton {
    id: row
    property string platform
    property bool online: false
    property string name
    property string detail
    property bool ticked: false

    hoverEnabled: true
    implicitHeight: Math.max(64, content.implicitHeight + 16)
    Accessible.name: name
    Accessible.role: Accessible.CheckBox
    Accessible.checked: ticked

    background: Rectangle {
        radius: 12
        color: row.ticked ? AppTheme.alpha(AppTheme.primary, 0.06) : row.hovered ? AppTheme.pageBackground : "transparent"
    }
    contentItem: RowLayout { // qmllint disable deferred-property-id
        id: content
        spacing: 12
        DeviceAvatar {
            Layout.leftMargin: 6
            platform: row.platform
            online: row.online
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            TitleText {
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: AppTheme.textBody
            }
            CaptionText {
                Layout.fillWidth: true
                text: row.detail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        CheckBox {
            Layout.rightMargin: 4
            objectName: row.objectName + "-check"
            checkable: false
            checked: row.ticked
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
            onClicked: row.clicked()
        }
    }
}
