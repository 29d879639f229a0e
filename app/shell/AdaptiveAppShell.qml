import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n

// The frame of every page: at 960 and wider a dark side navigation beside the body; narrower a
// top bar with the brand, the page's actions and the More menu, and a bottom navigation bar
// with the four primary routes. Navigation always replaces the whole stack.
Item {
    id: shell
    objectName: "adaptiveAppShell"

    property string currentRoute
    // The route whose primary entry is highlighted; empty means the current route.
    property string selectedRoute: ""
    property string title
    default property alias child: bodyHolder.data
    property alias actions: actionsRow.data
    // {left, top, right, bottom} for the narrow layout; null gives 16, 16, 16, 28.
    property var mobilePadding: null
    property bool scrollable: true

    readonly property bool wide: width >= AppTheme.breakpoint
    // The width the page body is laid out in.
    readonly property real bodyWidth: bodyHolder.width
    readonly property int _selectedIndex: AppNavigation.selectedIndex(currentRoute, selectedRoute)
    readonly property bool _showBack: AppNavigator.canGoBack && AppNavigator.currentRoute !== ""

    function _navigateToRoute(route) {
        if (route === currentRoute)
            return;
        AppNavigator.offAllNamed(route);
    }
    function _navigateToIndex(index) {
        _navigateToRoute(AppNavigation.primaryItems[index].route);
    }
    function _label(item) {
        return L10n[item.label];
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.pageBackground
    }

    // ---- wide layout: side navigation panel ----
    Rectangle {
        id: sidePanel
        objectName: "desktop-navigation"
        visible: shell.wide
        width: 236
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        color: AppTheme.navBackground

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
                spacing: 4

                RowLayout {
                    spacing: 12
                    Layout.leftMargin: 6
                    Layout.bottomMargin: 22
                    BrandMark { edge: 42 }
                    ColumnLayout {
                        spacing: 2
                        Text {
                            text: L10n.shellProductName
                            color: AppTheme.navText
                            font.pixelSize: 18
                            font.weight: Font.Black
                        }
                        Text {
                            text: L10n.shellBrandSubtitle
                            color: AppTheme.navMutedText
                            font.pixelSize: 12
                        }
                    }
                }

                Text {
                    text: L10n.shellWorkspace
                    color: AppTheme.navMutedText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.6
                    Layout.leftMargin: 10
                    Layout.bottomMargin: 4
                }
                Repeater {
                    model: AppNavigation.primaryItems
                    delegate: NavTile {
                        required property var modelData
                        objectName: "sideTile:" + modelData.route
                        Layout.fillWidth: true
                        route: modelData.route
                        label: shell._label(modelData)
                        iconName: modelData.icon
                        selectedIconName: modelData.selectedIcon
                        selected: AppNavigation.isSideEntrySelected(modelData.route, shell.currentRoute, shell.selectedRoute)
                        onClicked: shell._navigateToRoute(route)
                    }
                }

                Item { Layout.fillHeight: true; Layout.minimumHeight: 20 }

                Text {
                    text: L10n.shellTools
                    color: AppTheme.navMutedText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.6
                    Layout.leftMargin: 10
                    Layout.bottomMargin: 4
                }
                Repeater {
                    model: AppNavigation.toolItems
                    delegate: NavTile {
                        required property var modelData
                        objectName: "sideTile:" + modelData.route
                        Layout.fillWidth: true
                        compact: true
                        route: modelData.route
                        label: shell._label(modelData)
                        iconName: modelData.icon
                        selectedIconName: modelData.selectedIcon
                        selected: AppNavigation.isSideEntrySelected(modelData.route, shell.currentRoute, shell.selectedRoute)
                        onClicked: shell._navigateToRoute(route)
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    implicitHeight: noticeRow.implicitHeight + 24
                    radius: 14
                    color: AppTheme.navSurface
                    RowLayout {
                        id: noticeRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        AppIcon {
                            name: "lan"
                            size: 20
                            color: "#5FD4C2"
                            Layout.alignment: Qt.AlignTop
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Text {
                                text: L10n.shellLocalOnlyTitle
                                color: AppTheme.navText
                                font.pixelSize: 13
                                font.weight: Font.Bold
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                            Text {
                                text: L10n.shellLocalOnlySubtitle
                                color: AppTheme.navMutedText
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- narrow layout: top bar ----
    Rectangle {
        id: topBar
        objectName: "mobile-top-bar"
        visible: !shell.wide
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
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
            anchors.leftMargin: shell._showBack ? 4 : 16
            spacing: 8

            ToolButton {
                id: backButtonNarrow
                objectName: "backButton"
                visible: shell._showBack && !shell.wide
                implicitWidth: AppTheme.minTouchSize
                implicitHeight: AppTheme.minTouchSize
                Accessible.name: L10n.shellBack
                ToolTip.visible: hovered
                ToolTip.text: L10n.shellBack
                contentItem: AppIcon { name: "arrow_back"; color: AppTheme.textOnSurface }
                background: Rectangle { radius: AppTheme.controlRadius; color: backButtonNarrow.hovered ? AppTheme.pageBackground : "transparent" }
                onClicked: AppNavigator.back()
            }

            Item {
                id: titleRow
                objectName: "topBarTitle"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Accessible.role: Accessible.Heading
                Accessible.name: L10n.shellCurrentPageLabel(shell.title)
                RowLayout {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    BrandMark { edge: 34 }
                    Text {
                        text: L10n.shellProductName
                        color: AppTheme.textOnSurface
                        font.pixelSize: 19
                        font.weight: Font.Black
                        Accessible.ignored: true
                    }
                }
            }

            Row {
                id: actionsRow
                spacing: 4
                Layout.alignment: Qt.AlignVCenter
            }

            ToolButton {
                id: moreButton
                objectName: "moreButton"
                implicitWidth: AppTheme.minTouchSize
                implicitHeight: AppTheme.minTouchSize
                Layout.rightMargin: 6
                Accessible.name: L10n.shellMoreTooltip
                ToolTip.visible: hovered
                ToolTip.text: L10n.shellMoreTooltip
                contentItem: AppIcon { name: "more_horiz"; color: AppTheme.textOnSurface }
                background: Rectangle { radius: AppTheme.controlRadius; color: moreButton.hovered ? AppTheme.pageBackground : "transparent" }
                onClicked: moreMenu.open()

                Menu {
                    id: moreMenu
                    objectName: "moreMenu"
                    y: moreButton.height
                    x: moreButton.width - width
                    Repeater {
                        model: [
                            { value: "device-groups", icon: "hub", label: "shellMenuDeviceGroups", route: "/device-groups" },
                            { value: "network", icon: "wifi_find", label: "shellNavNetworkDiagnostics", route: "/network" },
                            { value: "permissions", icon: "privacy_tip", label: "shellNavPrivacyPermissions", route: "/permissions" },
                            { value: "language", icon: "language", label: "shellNavLanguage", route: "/language" }
                        ]
                        delegate: MenuItem {
                            required property var modelData
                            objectName: "moreMenu:" + modelData.value
                            text: L10n[modelData.label]
                            implicitHeight: 46
                            contentItem: RowLayout {
                                spacing: 12
                                AppIcon { name: modelData.icon; color: AppTheme.textOnSurfaceVariant; size: 20 }
                                Text {
                                    text: L10n[modelData.label]
                                    color: AppTheme.textOnSurface
                                    font.pixelSize: 15
                                    Layout.fillWidth: true
                                }
                            }
                            onTriggered: shell._chooseMenuEntry(modelData.value)
                        }
                    }
                }
            }
        }
    }

    function _chooseMenuEntry(value) {
        const targets = { "device-groups": "/device-groups", "network": "/network",
                          "permissions": "/permissions", "language": "/language" };
        if (targets[value] !== undefined)
            _navigateToRoute(targets[value]);
    }

    // ---- narrow layout: bottom navigation bar ----
    Rectangle {
        id: bottomBar
        objectName: "mobile-navigation"
        visible: !shell.wide
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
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
                model: AppNavigation.primaryItems
                delegate: BottomNavItem {
                    required property var modelData
                    required property int index
                    objectName: "bottomItem:" + modelData.route
                    width: bottomBar.width / 4
                    height: bottomBar.height
                    label: modelData.route === "/history" ? L10n.shellNavHistoryShort : shell._label(modelData)
                    iconName: modelData.icon
                    selectedIconName: modelData.selectedIcon
                    selected: shell._selectedIndex === index
                    onClicked: shell._navigateToIndex(index)
                }
            }
        }
    }

    // ---- page body ----
    Item {
        id: bodyArea
        objectName: "pageBody"
        anchors.left: shell.wide ? sidePanel.right : shell.left
        anchors.right: shell.right
        anchors.top: shell.wide ? shell.top : topBar.bottom
        anchors.bottom: shell.wide ? shell.bottom : bottomBar.top
        clip: true

        readonly property var defaultMobilePadding: ({ left: 16, top: 16, right: 16, bottom: 28 })
        readonly property var padding: shell.wide ? ({ left: 38, top: 36, right: 38, bottom: 52 })
                                                  : (shell.mobilePadding || defaultMobilePadding)
        // On wide windows a pushed page gets its Back action above the body.
        readonly property real backRowHeight: shell.wide && shell._showBack ? 52 : 0
        readonly property real availableWidth: width - padding.left - padding.right

        Flickable {
            id: bodyScroll
            objectName: "pageScroll"
            visible: shell.scrollable
            anchors.fill: parent
            contentWidth: width
            contentHeight: bodyArea.padding.top + bodyArea.backRowHeight + bodyHolder.height + bodyArea.padding.bottom
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            // Desktop mode always shows its scrollbar while there is something to scroll.
            ScrollBar.vertical: ScrollBar {
                visible: bodyScroll.contentHeight > bodyScroll.height
                policy: shell.wide ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }
        }

        Button {
            id: backButtonWide
            objectName: "backButtonWide"
            parent: shell.scrollable ? bodyScroll.contentItem : bodyArea
            visible: shell.wide && shell._showBack
            x: bodyHolder.x
            y: bodyArea.padding.top - 6
            flat: true
            text: L10n.shellBack
            icon.width: 0
            leftPadding: 10
            rightPadding: 14
            implicitHeight: AppTheme.minTouchSize
            contentItem: RowLayout {
                spacing: 6
                AppIcon { name: "arrow_back"; size: 20; color: AppTheme.primary }
                Text { text: L10n.shellBack; color: AppTheme.primary; font.pixelSize: 15; font.weight: Font.DemiBold }
            }
            background: Rectangle { radius: AppTheme.controlRadius; color: backButtonWide.hovered ? AppTheme.primaryContainer : "transparent" }
            onClicked: AppNavigator.back()
        }

        Item {
            id: bodyHolder
            objectName: "pageBodyContent"
            parent: shell.scrollable ? bodyScroll.contentItem : bodyArea
            visible: bodyArea.availableWidth > 0
            width: Math.max(0, Math.min(AppTheme.maxBodyWidth, bodyArea.availableWidth))
            x: bodyArea.padding.left + (bodyArea.availableWidth - width) / 2
            y: bodyArea.padding.top + bodyArea.backRowHeight
            height: shell.scrollable ? childrenRect.height
                                     : Math.max(0, bodyArea.height - bodyArea.padding.top - bodyArea.backRowHeight - bodyArea.padding.bottom)
        }
    }
}
