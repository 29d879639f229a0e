import QtQuick
import Wendro.Shell
import QtQuick.Controls.Basic
import Wendro.L10n

// The application root: the page stack of the navigator, the toast overlay around it and the
// window title in the current language. The light theme holds whatever the system's mode.
Item {
    id: root
    objectName: "myApp"
    readonly property string currentRoute: AppNavigator.currentRoute
    readonly property Item currentPage: stack.currentItem

    palette.window: AppTheme.pageBackground
    palette.windowText: AppTheme.textOnSurface
    palette.base: AppTheme.surface
    palette.text: AppTheme.textOnSurface
    palette.button: AppTheme.surface
    palette.buttonText: AppTheme.primary
    palette.highlight: AppTheme.primary
    palette.highlightedText: AppTheme.textOnPrimary
    palette.placeholderText: AppTheme.textOnSurfaceVariant
    palette.toolTipBase: AppTheme.textOnSurface
    palette.toolTipText: AppTheme.surface
    palette.light: AppTheme.surface
    palette.mid: AppTheme.outline
    palette.dark: AppTheme.textOnSurfaceVariant

    onWidthChanged: AppNavigator.setWindowWidth(width)
    Component.onCompleted: AppNavigator.setWindowWidth(width)

    Binding {
        target: root.Window.window
        when: root.Window.window !== null
        property: "title"
        value: L10n.shellProductName
    }

    StackView {
        id: stack
        objectName: "navigator"
        anchors.fill: parent

        // The default transition, used where the adaptive middleware leaves a page unchanged.
        readonly property int defaultDuration: 260

        function applyTransition(kind: int, duration: int) {
            if (kind === AppNavigator.Fade) {
                fadeIn.duration = duration;
                fadeOut.duration = duration;
                pushEnter = fadeInTransition; pushExit = holdTransition;
                replaceEnter = fadeInTransition; replaceExit = holdTransition;
                popEnter = holdTransition; popExit = fadeOutTransition;
            } else {
                pushEnter = slideInTransition; pushExit = holdTransition;
                replaceEnter = slideInTransition; replaceExit = holdTransition;
                popEnter = holdTransition; popExit = slideOutTransition;
            }
        }
    }

    Transition {
        id: fadeInTransition
        NumberAnimation { id: fadeIn; property: "opacity"; from: 0; to: 1; duration: 140; easing.type: Easing.OutCubic }
    }
    Transition {
        id: fadeOutTransition
        NumberAnimation { id: fadeOut; property: "opacity"; from: 1; to: 0; duration: 140; easing.type: Easing.OutCubic }
    }
    Transition {
        id: holdTransition
        PauseAnimation { duration: stack.defaultDuration }
    }
    Transition {
        id: slideInTransition
        NumberAnimation { property: "x"; from: stack.width * 0.25; to: 0; duration: stack.defaultDuration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: stack.defaultDuration; easing.type: Easing.OutCubic }
    }
    Transition {
        id: slideOutTransition
        NumberAnimation { property: "x"; from: 0; to: stack.width * 0.25; duration: stack.defaultDuration; easing.type: Easing.InCubic }
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: stack.defaultDuration; easing.type: Easing.InCubic }
    }

    Connections {
        target: AppNavigator
        function onPageRequested(operation: int, pageUrl: string, route: string, transition: int,
                                 durationMs: int, controller: QtObject) {
            const mode = transition === AppNavigator.None || stack.depth === 0 && operation !== AppNavigator.Pop
                ? StackView.Immediate : StackView.Transition;
            stack.applyTransition(transition, durationMs);
            // A page with a controller receives it as its required `controller` property.
            const properties = controller ? { "objectName": "page:" + route, "controller": controller }
                                          : { "objectName": "page:" + route };
            if (operation === AppNavigator.Pop) {
                stack.pop(mode);
                return;
            }
            let page = null;
            const first = stack.depth === 0;
            if (operation === AppNavigator.Push)
                page = stack.push(pageUrl, properties, mode);
            else if (stack.depth === 0)
                page = stack.push(pageUrl, properties, StackView.Immediate);
            else
                page = stack.replace(null, pageUrl, properties, mode);
            // The controllers of a page that leaves stay until the page itself is gone.
            AppNavigator.pageShown(page);
            // The focus goes into the page that opened, not back to the navigation; the first
            // page leaves it where the window puts it.
            if (!first && page) {
                bodyFocus.page = page;
                bodyFocus.restart();
            }
        }
    }

    // Once the new page is built and laid out.
    Timer {
        id: bodyFocus
        property Item page
        interval: 0
        onTriggered: {
            const page = bodyFocus.page;
            if (page && page === stack.currentItem && typeof page.focusBody === "function")
                page.focusBody();
        }
    }

    ToastOverlay {
        anchors.fill: parent
        z: 100
    }
}
