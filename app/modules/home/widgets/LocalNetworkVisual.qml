import QtQuick
import Wendro.L10n
import Wendro.Shell
import Wendro.Home

// The hero's illustration: a phone and a computer joined by a curved link with three dots and a
// "local encryption" badge, all in the accent colour.
Rectangle {
    id: visual
    property bool compact: false
    property color accent: AppTheme.primary

    implicitHeight: compact ? 176 : 230
    radius: AppTheme.panelRadius
    color: AppTheme.alpha(AppTheme.primary, 0.06)
    border.width: 1
    border.color: AppTheme.alpha(AppTheme.primary, 0.12)
    Accessible.role: Accessible.Graphic
    Accessible.name: L10n.homeVisualDescription

    readonly property point from: Qt.point(width * 0.2, height * 0.68)
    readonly property point to: Qt.point(width * 0.8, height * 0.32)

    // _LinkPainter: the curve from the phone to the computer and three dots along its middle.
    Canvas {
        id: link
        anchors.fill: parent
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const a = visual.from, b = visual.to;
            // An arc that bulges towards the upper left.
            const c1 = Qt.point(a.x + (b.x - a.x) * 0.05, a.y - (a.y - b.y) * 0.95);
            const c2 = Qt.point(a.x + (b.x - a.x) * 0.45, b.y - height * 0.08);
            ctx.strokeStyle = AppTheme.alpha(AppTheme.primary, 0.45);
            ctx.lineWidth = 3;
            ctx.setLineDash([1, 0]);
            ctx.beginPath();
            ctx.moveTo(a.x, a.y);
            ctx.bezierCurveTo(c1.x, c1.y, c2.x, c2.y, b.x, b.y);
            ctx.stroke();
            ctx.fillStyle = visual.accent;
            for (const t of [0.4, 0.5, 0.6]) {
                const u = 1 - t;
                const x = u * u * u * a.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * b.x;
                const y = u * u * u * a.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * b.y;
                ctx.beginPath();
                ctx.arc(x, y, 4.5, 0, 2 * Math.PI);
                ctx.fill();
            }
        }
    }

    DeviceNode {
        objectName: "visualPhone"
        x: visual.from.x - width / 2
        y: visual.from.y - height / 2
        icon: "smartphone"
        label: L10n.homeVisualPhone
        compact: visual.compact
    }
    DeviceNode {
        objectName: "visualComputer"
        x: visual.to.x - width / 2
        y: visual.to.y - height / 2
        icon: "laptop_mac"
        label: L10n.homeVisualComputer
        compact: visual.compact
    }
    Rectangle {
        objectName: "visualBadge"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.horizontalCenterOffset: parent.width * 0.1
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: parent.height * 0.3
        width: badgeRow.implicitWidth + 20
        height: 30
        radius: 15
        color: AppTheme.surface
        border.width: 1
        border.color: AppTheme.alpha(AppTheme.primary, 0.25)
        Row {
            id: badgeRow
            anchors.centerIn: parent
            spacing: AppTheme.spacing(1.25)
            AppIcon { name: "lock"; size: 15; color: visual.accent; anchors.verticalCenter: parent.verticalCenter }
            CaptionText {
                text: L10n.homeVisualBadge
                color: visual.accent
                font.weight: Font.Bold
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
