import QtQuick
import QtQuick.Controls.Basic
import Wendro.Shell

// A vertical scrolling area with its own position, made and released with the area. It keeps 8
// pixels free at its right edge for the scroll bar.
Flickable {
    id: area
    // The free strip at the right edge for the scroll bar.
    property real rightGap: 8
    readonly property real availableWidth: Math.max(0, width - rightGap)
    clip: true
    contentWidth: width
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar {
        visible: area.interactive && area.contentHeight > area.height
        policy: ScrollBar.AlwaysOn
    }
    KeyboardScroll { flickable: area }
}
