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
    // The short device id the detail line ends with: it stays whole, the rest gives way.
    property string shortId
    readonly property int _idAt: shortId !== "" && detail.endsWith(" · " + shortId) ? detail.length - shortId.length - 3 : -1
    property bool ticked: false

    hoverEnabled: true
    implicitHeight: Math.max(64, content.implicitHeight + 16)
    Accessible.name: name
    Accessible.role: Accessible.CheckBox
    Accessible.checked: ticked
    FocusRing { target: row; inset: true }

    background: Rectangle {
        radius: AppTheme.controlRadius
        color: row.ticked ? AppTheme.alpha(AppTheme.primary, 0.06) : row.hovered ? AppTheme.pageBackground : "transparent"
    }
    contentItem: RowLayout { // qmllint disable deferred-property-id
        id: content
        spacing: AppTheme.spacing(3)
        DeviceAvatar {
            Layout.leftMargin: AppTheme.spacing(1.5)
            platform: row.platform
            online: row.online
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.75)
            TitleText {
                Layout.fillWidth: true
                text: row.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                mayElide: true
                maximumLineCount: 1
                font.pixelSize: AppTheme.textBody
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                CaptionText {
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.preferredWidth: Math.ceil(implicitWidth)
                    text: row._idAt >= 0 ? row.detail.slice(0, row._idAt) : row.detail
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    mayElide: true
                    maximumLineCount: 1
                }
                CaptionText {
                    visible: row._idAt >= 0
                    text: row.detail.slice(row._idAt)
                    textFormat: Text.PlainText
                }
                Item { Layout.fillWidth: true }
            }
        }
        CheckBox {
            Layout.rightMargin: AppTheme.spacing(1)
            objectName: row.objectName + "-check"
            checkable: false
            checked: row.ticked
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
            onClicked: row.clicked()
        }
    }
}
