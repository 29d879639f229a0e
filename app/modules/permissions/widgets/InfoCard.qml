import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// A titled card: icon, title and subtitle in a header, then rows {icon, title, text} in order,
// separated by dividers.
ShellCard {
    id: card
    property string icon
    property string title
    property string subtitle
    property var rows: []

    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 0

        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Layout.bottomMargin: 14
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 44
                implicitHeight: 44
                radius: 12
                color: AppTheme.primaryContainer
                AppIcon { anchors.centerIn: parent; name: card.icon; color: AppTheme.primary }
            }
            ColumnLayout {
                spacing: 3
                Layout.fillWidth: true
                TitleText {
                    Layout.fillWidth: true
                    text: card.title
                    wrapMode: Text.Wrap
                }
                BodyText {
                    Layout.fillWidth: true
                    text: card.subtitle
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                }
            }
        }

        Repeater {
            model: card.rows
            delegate: ColumnLayout {
                id: row
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: AppTheme.outlineVariant
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    Layout.bottomMargin: 14
                    spacing: 12
                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        name: row.modelData.icon
                        size: 20
                        color: AppTheme.primary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        BodyText {
                            Layout.fillWidth: true
                            text: row.modelData.title
                            color: AppTheme.textOnSurface
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        BodyText {
                            Layout.fillWidth: true
                            text: row.modelData.text
                            font.pixelSize: AppTheme.textBodySmall
                            lineHeight: 1.25
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }
}
