import QtQuick

// The application icon as a square of `edge`, clipped with a corner radius of 0.28 × edge.
// Drawn through a canvas so that the clip works with every scene-graph backend.
Canvas {
    id: mark
    property real edge: 42
    readonly property string source: "qrc:/Wendro/Shell/assets/launcher_icon/1024.png"

    width: edge
    height: edge
    // Decoded at the smallest whole number of physical pixels not below edge × pixel ratio.
    canvasSize: Qt.size(Math.ceil(edge * Screen.devicePixelRatio), Math.ceil(edge * Screen.devicePixelRatio))
    Accessible.ignored: true

    // An image another mark has already loaded sends no further signal: paint it at once.
    Component.onCompleted: {
        loadImage(source);
        if (isImageLoaded(source))
            requestPaint();
    }
    onImageLoaded: requestPaint()
    onAvailableChanged: requestPaint()
    onCanvasSizeChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        const w = canvasSize.width, h = canvasSize.height, r = w * 0.28;
        ctx.reset();
        ctx.beginPath();
        ctx.moveTo(r, 0);
        ctx.arcTo(w, 0, w, h, r);
        ctx.arcTo(w, h, 0, h, r);
        ctx.arcTo(0, h, 0, 0, r);
        ctx.arcTo(0, 0, w, 0, r);
        ctx.closePath();
        ctx.clip();
        if (isImageLoaded(source))
            ctx.drawImage(source, 0, 0, w, h);
    }
}
