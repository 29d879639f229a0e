import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Wendro.Shell

// The frame of every dialog: modal, centred in the window, a white box with the dialog radius
// and padding. It is `preferredWidth` wide (padding included) but never wider or taller than the
// window less a margin on each side; its height follows its content. Its `title` is not drawn
// (each dialog draws its own heading): it is the name a screen reader announces the dialog by.
Dialog {
    id: dialog
    property real preferredWidth: 460
    // A scrolling part of the dialog that keeps the keyboard focus in view, if any.
    property Flickable keyboardScroller: null
    // The view the dialog shows, for a dialog that goes from one to the next (an offer, its
    // progress, its end): when it changes, the focus moves to the new view's first control, so
    // that it never stays on a control that went away with the old one.
    property string view

    onViewChanged: {
        if (dialog.opened)
            viewFocus.restart();
    }
    // Once the new view is built and laid out.
    Timer {
        id: viewFocus
        interval: 0
        onTriggered: {
            if (dialog.opened)
                KeyboardSupport.focusFirstIn(dialog.contentItem);
        }
    }

    readonly property real _room: parent ? parent.width - 2 * AppTheme.dialogMargin : preferredWidth
    readonly property real _roomHeight: parent ? parent.height - 2 * AppTheme.dialogMargin : implicitHeight

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(preferredWidth, _room)
    height: Math.min(implicitHeight, _roomHeight)
    margins: AppTheme.dialogMargin
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: AppTheme.dialogPadding
    header: null
    footer: null
    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.surface
        KeyboardScroll { flickable: dialog.keyboardScroller }
    }
}
