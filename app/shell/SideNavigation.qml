import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n

// The wide layout's dark side panel: the brand, the primary entries, the tool entries and the
// local-only notice. A tile replaces the whole stack with its route.
Rectangle {
    id: panel
    property string currentRoute
    // The route whose primary entry is highlighted; empty means the current route.
    property string selectedRoute
    signal routeChosen(int route)

    width: 236
    color: AppTheme.navBackground

    component SectionHeader: CaptionText {
        color: AppTheme.navMutedText
        font.weight: Font.DemiBold
        font.letterSpacing: 0.6
        Layout.leftMargin: AppTheme.spacing(2.5)
        Layout.bottomMargin: AppTheme.spacing(1)
    }

    component EntryTile: NavTile {
        required property int route
        required property string name
        required property string labelKey
        required property string glyph
        required property string selectedGlyph
        objectName: "sideTile:" + name
        Layout.fillWidth: true
        label: L10n[labelKey]
        iconName: glyph
        selectedIconName: selectedGlyph
        // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
        // qmllint disable unqualified
        selected: AppNavigation.isSideEntrySelected(name, panel.currentRoute, panel.selectedRoute)
        onClicked: panel.routeChosen(route)
        // qmllint enable unqualified
    }

    Flickable {
        id: sideScroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, sideColumn.implicitHeight + 40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar { visible: sideScroll.interactive; policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: sideColumn
            x: 14
            y: 22
            width: sideScroll.width - 28
            height: sideScroll.contentHeight - 40
            spacing: AppTheme.spacing(1)

            RowLayout {
                spacing: AppTheme.spacing(3)
                Layout.leftMargin: AppTheme.spacing(1.5)
                Layout.bottomMargin: AppTheme.spacing(5.5)
                BrandMark { edge: 42; backdrop: AppTheme.navBackground }
                ColumnLayout {
                    spacing: AppTheme.spacing(0.5)
                    TitleText {
                        text: L10n.shellProductName
                        color: AppTheme.navText
                        font.weight: Font.Black
                    }
                    CaptionText {
                        text: L10n.shellBrandSubtitle
                        color: AppTheme.navMutedText
                    }
                }
            }

            SectionHeader { text: L10n.shellWorkspace }
            Repeater {
                model: AppNavigation.primaryItems
                delegate: EntryTile {}
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 20 }

            SectionHeader { text: L10n.shellTools }
            Repeater {
                model: AppNavigation.toolItems
                delegate: EntryTile { compact: true }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: AppTheme.spacing(3.5)
                implicitHeight: noticeRow.implicitHeight + 24
                radius: AppTheme.tileRadius
                color: AppTheme.navSurface
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: AppTheme.spacing(3)
                    spacing: AppTheme.spacing(2.5)
                    AppIcon {
                        name: "lan"
                        size: 20
                        color: "#5FD4C2"
                        Layout.alignment: Qt.AlignTop
                    }
                    ColumnLayout {
                        spacing: AppTheme.spacing(0.5)
                        Layout.fillWidth: true
                        TitleText {
                            text: L10n.shellLocalOnlyTitle
                            color: AppTheme.navText
                            font.pixelSize: AppTheme.textLabel
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        CaptionText {
                            text: L10n.shellLocalOnlySubtitle
                            color: AppTheme.navMutedText
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }
}
