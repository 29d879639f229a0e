import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// One step of the setup: a tinted icon, "NN · name", a subtitle, an optional control at the end
// of the header, then the body.
ShellCard {
    id: card
    property string icon
    property string title
    property string subtitle
    property alias headerAction: actionHolder.data
    default property alias body: bodyColumn.data

    implicitHeight: column.implicitHeight + 2 * padding

    // As tall as its content: the card follows the column, never the other way round.
    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: AppTheme.spacing(4)

        RowLayout {
            spacing: AppTheme.spacing(3)
            Layout.fillWidth: true
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 40
                implicitHeight: 40
                radius: AppTheme.controlRadius
                color: AppTheme.primaryContainer
                AppIcon { anchors.centerIn: parent; name: card.icon; color: AppTheme.primary }
            }
            ColumnLayout {
                spacing: AppTheme.spacing(0.5)
                Layout.fillWidth: true
                TitleText { Layout.fillWidth: true; text: card.title; wrapMode: Text.Wrap }
                CaptionText { Layout.fillWidth: true; text: card.subtitle; wrapMode: Text.Wrap }
            }
            Item {
                id: actionHolder
                Layout.alignment: Qt.AlignTop
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }

        ColumnLayout {
            id: bodyColumn
            spacing: AppTheme.spacing(3)
            Layout.fillWidth: true
        }
    }
}
