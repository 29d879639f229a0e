import QtQuick
import QtQuick.Templates as T
import Wendro.Shell

// The keyboard focus of a control: a ring in the focus colour a little outside its edge (on it
// with `inset`, where a clipping list would cut an outer ring), shown only while the control has
// its focus from the keyboard (Tab, Backtab), never after a click. It surrounds its parent: the
// control itself (`FocusRing { target: button }` inside it) or the part of it that is drawn.
// A control that shows the ring also acts on Enter (KeyboardSupport).
Rectangle {
    id: ring
    required property T.Control target
    property real cornerRadius: AppTheme.controlRadius
    property bool inset: false
    property color ringColour: AppTheme.focusRing

    readonly property real _gap: inset ? 0 : AppTheme.focusRingGap
    anchors.fill: parent
    anchors.margins: -_gap
    z: 100
    radius: cornerRadius + _gap
    color: "transparent"
    border.width: 2
    border.color: ringColour
    visible: target.visualFocus
    Component.onCompleted: KeyboardSupport.install()
}
