import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A lightly tinted box around a column of items; its height follows theirs.
Rectangle {
    id: box
    default property alias content: column.data
    property real padding: AppTheme.spacing(2.5)
    property alias spacing: column.spacing

    // A wrapped text can make a row taller than the layout first planned: the box follows where
    // the rows really end.
    implicitHeight: Math.max(column.implicitHeight, column.childrenRect.height) + 2 * padding
    radius: AppTheme.controlRadius
    color: AppTheme.pageBackground

    ColumnLayout {
        id: column
        x: box.padding
        y: box.padding
        width: box.width - 2 * box.padding
        spacing: AppTheme.spacing(2)
    }
}
