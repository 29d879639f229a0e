import QtQuick
import Wendro.Shell

// A group's name on one line, cut with an ellipsis only when the room runs out, and right after
// it the default badge.
Item {
    id: line
    property alias text: name.text
    property alias nameObjectName: name.objectName
    property alias pixelSize: name.font.pixelSize
    property alias color: name.color
    property bool isDefault: false
    property string badgeText
    readonly property alias truncated: name.truncated
    readonly property real _gap: AppTheme.spacing(2)
    readonly property real _badgeRoom: badge.visible ? badge.implicitWidth + _gap : 0

    implicitWidth: name.implicitWidth + _badgeRoom
    implicitHeight: Math.max(name.implicitHeight, badge.visible ? badge.implicitHeight : 0)

    TitleText {
        id: name
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, Math.min(Math.ceil(implicitWidth), line.width - line._badgeRoom))
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        mayElide: true
    }
    ShellBadge {
        id: badge
        visible: line.isDefault
        x: name.width + line._gap
        anchors.verticalCenter: parent.verticalCenter
        text: line.badgeText
    }
}
