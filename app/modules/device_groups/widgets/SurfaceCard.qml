import QtQuick
import Wendro.Shell

// A white card with a thin border around one content item (a layout), whose height follows
// that item's implicit height.
Rectangle {
    id: card
    default property alias content: holder.data
    property real padding: 18
    readonly property Item _body: holder.children.length > 0 ? holder.children[0] : null

    implicitHeight: (_body ? _body.implicitHeight : 0) + 2 * padding
    color: AppTheme.surface
    radius: AppTheme.cardRadius
    border.width: 1
    border.color: AppTheme.outlineVariant

    Item {
        id: holder
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: card._body ? card._body.implicitHeight : 0
    }
}
