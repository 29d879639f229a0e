import QtQuick
import Wendro.Shell

// The application icon as a square of `edge` with a corner radius of 0.28 × edge. The corners
// are covered by a rounded frame in `backdrop`, the colour the mark stands on, so the mark is
// complete in the very first frame with every scene-graph backend (a canvas paints a frame late).
Item {
    id: mark
    property real edge: 42
    property color backdrop: AppTheme.surface
    readonly property real _radius: edge * 0.28

    width: edge
    height: edge
    implicitWidth: edge
    implicitHeight: edge
    Accessible.ignored: true

    Image {
        anchors.fill: parent
        source: "qrc:/Wendro/Shell/assets/launcher_icon/1024.png"
        sourceSize.width: Math.ceil(mark.edge * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(mark.edge * Screen.devicePixelRatio)
        smooth: true
        mipmap: true
    }
    // A border as wide as the radius, outside the mark: its inner edge is the mark's rounded
    // outline, and it paints over the picture's square corners.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -mark._radius
        radius: 2 * mark._radius
        color: "transparent"
        border.width: mark._radius
        border.color: mark.backdrop
    }
}
