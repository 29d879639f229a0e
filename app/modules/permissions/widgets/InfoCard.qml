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
            spacing: AppTheme.spacing(3.5)
            Layout.fillWidth: true
            Layout.bottomMargin: AppTheme.spacing(3.5)
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 44
                implicitHeight: 44
                radius: AppTheme.controlRadius
                color: AppTheme.primaryContainer
                AppIcon { anchors.centerIn: parent; name: card.icon; color: AppTheme.primary }
            }
            ColumnLayout {
                spacing: AppTheme.spacing(0.75)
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
                    Layout.topMargin: AppTheme.spacing(3.5)
                    Layout.bottomMargin: AppTheme.spacing(3.5)
                    spacing: AppTheme.spacing(3)
                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        name: row.modelData.icon
                        size: 20
                        color: AppTheme.primary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: AppTheme.spacing(0.75)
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
