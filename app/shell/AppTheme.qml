pragma Singleton
import QtQuick

// The application's one light theme: a fixed colour scheme, also in force when the system is dark.
QtObject {
    readonly property color primary: "#315CE7"
    readonly property color textOnPrimary: "#FFFFFF"
    readonly property color primaryContainer: "#E9EEFF"
    readonly property color textOnPrimaryContainer: "#2448BE"
    readonly property color secondary: "#0F9F8F"
    readonly property color textOnSecondary: "#FFFFFF"
    readonly property color secondaryContainer: "#E3F7F3"
    readonly property color textOnSecondaryContainer: "#08786C"
    readonly property color error: "#C63C3C"
    readonly property color textOnError: "#FFFFFF"
    readonly property color errorContainer: "#FFEDEC"
    readonly property color textOnErrorContainer: "#C63C3C"
    readonly property color surface: "#FFFFFF"
    readonly property color textOnSurface: "#121A2A"
    readonly property color textOnSurfaceVariant: "#5F6C80"
    readonly property color outline: "#C9D4E3"
    readonly property color outlineVariant: "#DFE6F0"
    readonly property color pageBackground: "#F6F8FC"

    // The dark side navigation panel.
    readonly property color navBackground: "#111A2E"
    readonly property color navSurface: "#1B2640"
    readonly property color navText: "#E7ECF6"
    readonly property color navMutedText: "#8D9AB3"
    readonly property color navSelected: "#24335A"
    readonly property color navIndicator: "#7C9BFF"

    readonly property int controlRadius: 12
    readonly property int minTouchSize: 44
    readonly property int cardRadius: 18
    readonly property int topBarHeight: 64
    readonly property int bottomBarHeight: 74
    readonly property real breakpoint: 960
    readonly property real maxBodyWidth: 1180

    readonly property int headlineWeight: Font.Black
    readonly property string iconFamily: iconFont.name

    readonly property FontLoader iconFont: FontLoader {
        source: "qrc:/Wendro/Shell/fonts/MaterialIcons-Regular.ttf"
    }
}
