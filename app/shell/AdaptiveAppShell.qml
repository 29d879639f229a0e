import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n

// The frame of every page: at 960 and wider the dark side navigation beside the body; narrower
// the top bar with the brand, the page's actions and the More menu, and the bottom navigation
// bar with the four primary routes. Navigation always replaces the whole stack.
Item {
    id: shell
    objectName: "adaptiveAppShell"

    property string currentRoute
    // The route whose primary entry is highlighted; empty means the current route.
    property string selectedRoute: ""
    property string title
    default property alias child: bodyHolder.data
    property alias actions: topBar.actions
    // {left, top, right, bottom} for the narrow layout; null gives 16, 16, 16, 28.
    property var mobilePadding: null
    property bool scrollable: true
    // The scroller that Home, End, Page Up and Page Down move and that keeps the keyboard focus
    // in view: the body's own, or the page's where the page scrolls itself.
    property Flickable pageScroller: scrollable ? bodyScroll : null

    readonly property bool wide: width >= AppTheme.breakpoint
    // The width the page body is laid out in.
    readonly property real bodyWidth: bodyHolder.width
    readonly property bool _showBack: AppNavigator.canGoBack && AppNavigator.currentRoute !== ""

    // Puts the focus where the person looks once the page has opened: the body's first control
    // (its Back action on a pushed page), or its heading when that control is out of sight.
    function focusBody() {
        KeyboardSupport.focusPageWhenShown(bodyArea);
    }

    // Every entry replaces the whole stack, unless it names the page shown.
    function _navigate(route: int) {
        if (AppRoutes.name(route) === currentRoute)
            return;
        AppNavigator.offAll(route);
    }

    // Chooses the More menu's entry `value` ("device-groups", "network", ...); another value
    // does nothing.
    function _chooseMenuEntry(value) {
        const route = AppNavigation.moreMenuItems.routeNamed("/" + value);
        if (route >= 0)
            _navigate(route);
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.pageBackground
    }

    Keys.onPressed: event => pageKeys.handleKey(event)
    KeyboardScroll {
        id: pageKeys
        flickable: shell.pageScroller
    }
    // Tab follows the reading order: the top bar, the body (its Back action first), then the
    // bottom bar.
    function _orderTabs() {
        KeyboardSupport.placeBefore(bodyArea, bottomBar);
        KeyboardSupport.placeBefore(backWide, bodyHolder);
    }
    Component.onCompleted: _orderTabs()
    // Once the body has changed between its scrolling and its fixed holder.
    Timer {
        id: tabOrderLater
        interval: 0
        onTriggered: shell._orderTabs()
    }
    onScrollableChanged: tabOrderLater.restart()

    SideNavigation {
        id: sidePanel
        objectName: "desktop-navigation"
        visible: shell.wide
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        currentRoute: shell.currentRoute
        selectedRoute: shell.selectedRoute
        onRouteChosen: route => shell._navigate(route)
    }

    TopBar {
        id: topBar
        objectName: "mobile-top-bar"
        visible: !shell.wide
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        title: shell.title
        showBack: shell._showBack
        onMenuEntryChosen: value => shell._chooseMenuEntry(value)
    }

    BottomBar {
        id: bottomBar
        objectName: "mobile-navigation"
        visible: !shell.wide
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        selectedIndex: AppNavigation.selectedIndex(shell.currentRoute, shell.selectedRoute)
        onRouteChosen: route => shell._navigate(route)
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

        ShellButton {
            id: backWide
            objectName: "backButtonWide"
            parent: shell.scrollable ? bodyScroll.contentItem : bodyArea
            visible: shell.wide && shell._showBack
            x: bodyHolder.x
            y: bodyArea.padding.top - AppTheme.spacing(1.5)
            kind: "text"
            iconName: "arrow_back"
            text: L10n.shellBack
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
