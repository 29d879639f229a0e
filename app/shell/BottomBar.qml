import QtQuick
import Wendro.Shell
import Wendro.L10n

// The narrow layout's bottom navigation bar with the four primary routes; exactly one is
// highlighted (Home when the page is none of them).
Rectangle {
    id: bar
    property int selectedIndex: 0
    signal routeChosen(int route)

    height: AppTheme.bottomBarHeight
    color: AppTheme.surface

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: AppTheme.outlineVariant
    }

    Row {
        anchors.fill: parent
        Repeater {
            id: entries
            model: AppNavigation.primaryItems
            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
            // qmllint disable unqualified
            delegate: BottomNavItem {
                required property int index
                required property int route
                required property string name
                required property string shortLabelKey
                required property string glyph
                required property string selectedGlyph
                objectName: "bottomItem:" + name
                width: bar.width / entries.count
                height: bar.height
                label: L10n[shortLabelKey]
                iconName: glyph
                selectedIconName: selectedGlyph
                selected: bar.selectedIndex === index
                onClicked: bar.routeChosen(route)
            }
            // qmllint enable unqualified
        }
    }
}
