import QtQuick
import Qt5Compat.GraphicalEffects

// The application icon as a square of `edge`, decoded at edge × the display's pixel ratio and
// clipped with a corner radius of 0.28 × edge.
Item {
    id: mark
    property real edge: 42
    width: edge
    height: edge
    Accessible.ignored: true

    Image {
        id: image
        anchors.fill: parent
        source: "qrc:/Wendro/Shell/assets/launcher_icon/1024.png"
        sourceSize.width: Math.ceil(mark.edge * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(mark.edge * Screen.devicePixelRatio)
        smooth: true
        visible: false
    }
    Rectangle {
        id: mask
        anchors.fill: parent
        radius: mark.edge * 0.28
        visible: false
    }
    OpacityMask {
        anchors.fill: parent
        source: image
        maskSource: mask
    }
}
