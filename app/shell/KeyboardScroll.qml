import QtQuick

// Keeps the keyboard focus in sight inside a vertical scroller: a control inside it that takes
// the focus below or above what shows is scrolled into view. `handleKey` scrolls it with Home,
// End, Page Up and Page Down; call it from the Keys of an item around the focus, so that a field
// that uses those keys itself keeps them.
Item {
    id: keys
    required property Flickable flickable
    // Room kept around the focused control, for its focus ring.
    property real margin: 16

    function _clamp(y: real): real {
        const top = flickable.originY;
        const bottom = top + Math.max(0, flickable.contentHeight - flickable.height);
        return Math.max(top, Math.min(bottom, y));
    }

    function reveal() {
        const item = Window.activeFocusItem;
        if (!item || !flickable || !flickable.visible || flickable.height <= 0)
            return;
        let inside = item;
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent;
        if (!inside)
            return;
        const top = item.mapToItem(flickable.contentItem, 0, 0).y;
        let y = flickable.contentY;
        if (item.height + 2 * margin > flickable.height || top - margin < y)
            y = top - margin;
        else if (top + item.height + margin > y + flickable.height)
            y = top + item.height + margin - flickable.height;
        flickable.contentY = _clamp(y);
    }

    function handleKey(event: KeyEvent) {
        if (!flickable || !flickable.visible || event.modifiers !== Qt.NoModifier)
            return;
        const page = Math.max(40, flickable.height - 48);
        switch (event.key) {
        case Qt.Key_Home:
            flickable.contentY = _clamp(flickable.originY);
            break;
        case Qt.Key_End:
            flickable.contentY = _clamp(flickable.originY + flickable.contentHeight);
            break;
        case Qt.Key_PageUp:
            flickable.contentY = _clamp(flickable.contentY - page);
            break;
        case Qt.Key_PageDown:
            flickable.contentY = _clamp(flickable.contentY + page);
            break;
        default:
            return;
        }
        event.accepted = true;
    }

    Connections {
        target: keys.Window.window
        function onActiveFocusItemChanged() { keys.reveal(); }
    }
}
