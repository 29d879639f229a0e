import QtQuick
import Wendro.Shell

// A page heading in the heaviest weight. A page that opens with its first control out of sight
// starts with the focus on it (KeyboardSupport.focusPage); it is no Tab stop.
Text {
    readonly property bool pageHeading: true
    // With the focus, Tab and Backtab go on from where it stands.
    Keys.onTabPressed: {
        const next = nextItemInFocusChain(true);
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason);
    }
    Keys.onBacktabPressed: {
        const previous = nextItemInFocusChain(false);
        if (previous)
            previous.forceActiveFocus(Qt.BacktabFocusReason);
    }
    // Read out as shown, in the language shown, also after a change of language.
    Accessible.role: Accessible.Heading
    Accessible.name: text
    color: AppTheme.textOnSurface
    font.pixelSize: AppTheme.textDisplay
    font.weight: AppTheme.headlineWeight
}
