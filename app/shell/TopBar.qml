import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n

// The narrow layout's top bar: Back while there is a page below, the brand (announced as the
// current page's title), the page's actions and the More menu with the routes that have no
// place in the bottom bar.
Rectangle {
    id: bar
    property string title
    property bool showBack: false
    property alias actions: actionsRow.data
    // `value` is the entry's route name without its slash ("device-groups", ...).
    signal menuEntryChosen(string value)

    height: AppTheme.topBarHeight
    color: AppTheme.surface

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: AppTheme.outlineVariant
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? AppTheme.spacing(1) : AppTheme.spacing(4)
        spacing: AppTheme.spacing(2)

        ShellButton {
            objectName: "backButton"
            visible: bar.showBack
            kind: "text"
            iconName: "arrow_back"
            tint: AppTheme.textOnSurface
            tooltip: L10n.shellBack
            onClicked: AppNavigator.back()
        }

        Item {
            objectName: "topBarTitle"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.Heading
            Accessible.name: L10n.shellCurrentPageLabel(bar.title)
            RowLayout {
                anchors.verticalCenter: parent.verticalCenter
                spacing: AppTheme.spacing(2.5)
                BrandMark { edge: 34 }
                TitleText {
                    text: L10n.shellProductName
                    font.pixelSize: AppTheme.textBrand
                    font.weight: Font.Black
                    Accessible.ignored: true
                }
            }
        }

        Row {
            id: actionsRow
            spacing: AppTheme.spacing(1)
            Layout.alignment: Qt.AlignVCenter
        }

        ShellButton {
            id: moreButton
            objectName: "moreButton"
            Layout.rightMargin: AppTheme.spacing(1.5)
            kind: "text"
            iconName: "more_horiz"
            tint: AppTheme.textOnSurface
            tooltip: L10n.shellMoreTooltip
            // The tooltip gives way to the menu it names.
            ToolTip.visible: hovered && !moreMenu.visible
            onClicked: moreMenu.open()

            Menu {
                id: moreMenu
                objectName: "moreMenu"
                // As wide as its widest entry, never wider than the window less a margin, and
                // kept inside the window.
                property real _widest: 0
                width: Math.min(Math.max(implicitWidth, _widest), bar.width - 2 * AppTheme.spacing(2))
                margins: AppTheme.spacing(2)
                y: moreButton.height
                x: moreButton.width - width
                Repeater {
                    model: AppNavigation.moreMenuItems
                    delegate: MenuItem {
                        id: entry
                        required property string name
                        required property string labelKey
                        required property string glyph
                        // "moreMenu:device-groups", ...: the route's name without its slash.
                        objectName: "moreMenu:" + name.slice(1)
                        text: L10n[labelKey]
                        implicitHeight: 46
                        onImplicitWidthChanged: moreMenu._widest = Math.max(moreMenu._widest, implicitWidth) // qmllint disable unqualified
                        Component.onCompleted: moreMenu._widest = Math.max(moreMenu._widest, implicitWidth) // qmllint disable unqualified
                        contentItem: RowLayout {
                            spacing: AppTheme.spacing(3)
                            AppIcon { name: entry.glyph; color: AppTheme.textOnSurfaceVariant; size: 20 }
                            BodyText {
                                text: entry.text
                                color: AppTheme.textOnSurface
                                Layout.fillWidth: true
                            }
                        }
                        onTriggered: bar.menuEntryChosen(name.slice(1)) // qmllint disable unqualified
                    }
                }
            }
        }
    }
}
