import QtQuick
import Wendro.Shell

// A white card with a thin border whose height follows its one content column.
Rectangle {
    id: card
    default property alias content: holder.data
    property real padding: 18

    implicitHeight: holder.childrenRect.height + 2 * padding
    color: AppTheme.surface
    radius: AppTheme.cardRadius
    border.width: 1
    border.color: AppTheme.outlineVariant

    Item {
        id: holder
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
}
