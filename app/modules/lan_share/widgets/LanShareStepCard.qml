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

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: 16

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 12
                color: AppTheme.primaryContainer
                AppIcon { anchors.centerIn: parent; name: card.icon; color: AppTheme.primary }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                TitleText { Layout.fillWidth: true; text: card.title; wrapMode: Text.Wrap }
                CaptionText { Layout.fillWidth: true; text: card.subtitle; wrapMode: Text.Wrap }
            }
            Item {
                id: actionHolder
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
        }

        ColumnLayout {
            id: bodyColumn
            spacing: 12
            Layout.fillWidth: true
        }
    }
}
