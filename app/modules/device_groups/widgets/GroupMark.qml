import QtQuick
import Wendro.Shell

// Three small device dots: in the primary colour for the selected group, grey otherwise.
Item {
    id: mark
    property bool selected: false
    readonly property color dotColor: selected ? AppTheme.primary : AppTheme.neutral

    implicitWidth: 40
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: AppTheme.controlRadius
        color: mark.selected ? AppTheme.surface : AppTheme.pageBackground
        border.width: 1
        border.color: mark.selected ? AppTheme.alpha(AppTheme.primary, 0.3) : AppTheme.outlineVariant
    }
    Repeater {
        model: [{ x: 11, y: 11 }, { x: 21, y: 11 }, { x: 16, y: 21 }]
        delegate: Rectangle {
            required property var modelData
            x: modelData.x
            y: modelData.y
            width: 8
            height: 8
            radius: 4
            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
            // qmllint disable unqualified
            color: mark.dotColor
            // qmllint enable unqualified
        }
    }
}
