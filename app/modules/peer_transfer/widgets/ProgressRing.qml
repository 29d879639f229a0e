import QtQuick
import QtQuick.Controls.Basic
import Wendro.Shell

// A small ring filled to `value` (0 to 1), or spinning while `value` is undefined.
Item {
    id: ring
    property var value
    readonly property bool determinate: value !== undefined && value !== null
    implicitWidth: 22
    implicitHeight: 22

    BusyIndicator {
        anchors.fill: parent
        visible: !ring.determinate
        running: visible
        padding: 0
    }
    Canvas {
        id: canvas
        anchors.fill: parent
        visible: ring.determinate
        readonly property real fraction: ring.determinate ? Math.max(0, Math.min(1, Number(ring.value))) : 0
        onFractionChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = Math.min(width, height) / 2 - 2;
            ctx.lineWidth = 3;
            ctx.strokeStyle = AppTheme.alpha(AppTheme.primary, 0.18);
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI);
            ctx.stroke();
            ctx.strokeStyle = AppTheme.primary;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * fraction);
            ctx.stroke();
        }
    }
}
