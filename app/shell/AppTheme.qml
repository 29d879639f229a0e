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
    // Results that succeeded, states that need a look (stopping, cancelled, new devices) and
    // failures; each with a light container colour for tinted boxes and badges. As text they
    // read at 4.5:1 or better on their container, on white and on a 12% tint of themselves.
    readonly property color success: "#187340"
    readonly property color successContainer: "#E4F5EA"
    readonly property color warning: "#925700"
    readonly property color warningContainer: "#FFF4E0"
    readonly property color danger: error
    readonly property color dangerContainer: errorContainer
    // The accent of link-sharing items.
    readonly property color linkAccent: "#D9730D"
    readonly property color linkAccentContainer: "#FFF0E0"

    // Disabled controls: a grey fill, a paler surface for outlined ones, and grey text and icons.
    readonly property color disabledContainer: "#E3E7EE"
    readonly property color disabledSurface: "#F3F5F8"
    readonly property color disabledText: "#98A2B3"
    // Neutral marks and chips: offline devices, idle states.
    readonly property color neutral: "#A6B0BF"
    readonly property color neutralContainer: "#EEF1F6"

    // The dark side navigation panel.
    readonly property color navBackground: "#111A2E"
    readonly property color navSurface: "#1B2640"
    readonly property color navText: "#E7ECF6"
    readonly property color navMutedText: "#8D9AB3"
    readonly property color navSelected: "#24335A"
    readonly property color navIndicator: "#7C9BFF"

    // The keyboard focus ring: the primary colour on light surfaces, the indicator colour on the
    // dark side panel.
    readonly property color focusRing: primary
    readonly property color focusRingOnDark: navIndicator
    // How far the ring stands outside its control: the room a clipping scroller keeps around its
    // content so that the ring of a control at its edge is whole.
    readonly property int focusRingGap: 4

    // Marks and text on brand-coloured or dark surfaces, and the toast's backdrop.
    readonly property color onDark: "#FFFFFF"
    readonly property color toastBackground: Qt.rgba(0, 0, 0, 0.8)

    // `base` with its alpha replaced by `opacity`, for tints and outlines of the brand colours.
    function alpha(base: color, opacity: real): color {
        return Qt.rgba(base.r, base.g, base.b, opacity);
    }

    // The type scale, largest first, in pixels: page headings, the home introduction (and its
    // compact form), placeholder headings, the top bar's product name, card titles, small card
    // titles, option titles, body text, smaller body text, labels, captions, the smallest captions.
    readonly property int textDisplay: 34
    readonly property int textHero: 30
    readonly property int textHeroCompact: 26
    readonly property int textHeadline: 24
    readonly property int textBrand: 19
    readonly property int textTitle: 18
    readonly property int textTitleSmall: 17
    readonly property int textSubtitle: 16
    readonly property int textBody: 15
    readonly property int textBodySmall: 14
    readonly property int textLabel: 13
    readonly property int textCaption: 12
    readonly property int textCaptionSmall: 11

    // Spacing comes in units of 4 pixels: spacing(4) is 16.
    readonly property int spacingUnit: 4
    function spacing(units: real): real {
        return units * spacingUnit;
    }

    // Corner radii: badges, small marks, text fields, controls, tiles, panels, cards and dialogs.
    readonly property int badgeRadius: 6
    readonly property int smallRadius: 8
    readonly property int fieldRadius: 10
    readonly property int controlRadius: 12
    readonly property int tileRadius: 14
    readonly property int panelRadius: 16
    readonly property int minTouchSize: 44
    readonly property int cardRadius: 18
    readonly property int dialogRadius: 20
    // The padding inside cards and dialogs, and the least room a dialog leaves to the window's
    // edges on each side.
    readonly property int cardPadding: 22
    readonly property int dialogPadding: 24
    readonly property int dialogMargin: 16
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
