import QtQuick
import Wendro.Shell

// The kit's card around one content item (a layout), whose height follows that item's implicit
// height.
ShellCard {
    id: card
    default property alias content: holder.data
    readonly property Item _body: holder.children.length > 0 ? holder.children[0] : null

    padding: AppTheme.spacing(4.5)
    implicitHeight: (_body ? _body.implicitHeight : 0) + 2 * padding

    Item {
        id: holder
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: card._body ? card._body.implicitHeight : 0
    }
}
