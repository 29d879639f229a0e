import QtQuick
import QtQuick.Controls.Basic
import Wendro.Shell

// A thin rounded progress bar in `tone` (the primary colour unless given) on a light track of
// the same colour; an indeterminate one runs a short bar across while it is shown.
ProgressBar {
    id: bar
    property color tone: AppTheme.primary
    property real thickness: 7

    from: 0
    to: 1
    implicitHeight: thickness
    implicitWidth: 200
    background: Rectangle {
        implicitHeight: bar.thickness
        radius: bar.thickness / 2
        color: AppTheme.alpha(bar.tone, 0.14)
    }
    contentItem: Item { // qmllint disable deferred-property-id
        implicitHeight: bar.thickness
        clip: true
        Rectangle {
            visible: !bar.indeterminate
            width: bar.visualPosition * parent.width
            height: parent.height
            radius: bar.thickness / 2
            color: bar.tone
        }
        Rectangle {
            id: runner
            visible: bar.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: bar.thickness / 2
            color: bar.tone
            XAnimator on x {
                running: bar.indeterminate && bar.visible
                loops: Animation.Infinite
                from: -runner.width
                to: bar.width
                duration: 1200
            }
        }
    }
}
