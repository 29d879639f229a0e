import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell

// A tappable card: icon, title, description and an action line with a forward arrow; the whole
// card is the tap target.
AbstractButton {
    id: card
    property string iconName
    property string title
    property string description
    property string actionLabel
    property color accent: AppTheme.primary
    property color tint: AppTheme.primaryContainer
    signal activated()

    hoverEnabled: true
    implicitHeight: layout.implicitHeight + 44
    Accessible.role: Accessible.Button
    Accessible.name: title
    onClicked: activated()
    FocusRing { target: card; cornerRadius: AppTheme.cardRadius }

    background: Rectangle {
        radius: AppTheme.cardRadius
        color: card.hovered ? Qt.tint(AppTheme.surface, AppTheme.alpha(AppTheme.secondary, 0.05)) : AppTheme.surface
        border.width: 1
        border.color: card.hovered ? AppTheme.alpha(AppTheme.secondary, 0.45) : AppTheme.outlineVariant
        Behavior on border.color { ColorAnimation { duration: 150 } }
    }
    // The content names its parts by id, so it is built at once instead of deferred.
    contentItem: Item { // qmllint disable deferred-property-id
        RowLayout {
            id: layout
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: AppTheme.spacing(5.5)
            spacing: AppTheme.spacing(4)
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 48
                implicitHeight: 48
                radius: AppTheme.tileRadius
                color: card.tint
                AppIcon { anchors.centerIn: parent; name: card.iconName; size: 26; color: card.accent }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(1)
                TitleText {
                    text: card.title
                    font.pixelSize: AppTheme.textTitleSmall
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                BodyText {
                    text: card.description
                    font.pixelSize: AppTheme.textBodySmall
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    Layout.topMargin: AppTheme.spacing(1.5)
                    spacing: AppTheme.spacing(1.5)
                    BodyText {
                        text: card.actionLabel
                        color: card.accent
                        font.weight: Font.Bold
                    }
                    AppIcon { name: "arrow_forward"; size: 18; color: card.accent }
                }
            }
        }
    }
}
