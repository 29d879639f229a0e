pragma Singleton
import QtQuick
import Wendro.Shell

// The colours of the diagnostics tones and finding kinds: green for what works, amber for what
// deserves a look, red for what is broken; each with a light tint for backgrounds.
QtObject {
    readonly property color success: AppTheme.success
    readonly property color successContainer: AppTheme.successContainer
    readonly property color warning: AppTheme.warning
    readonly property color warningContainer: AppTheme.warningContainer
    readonly property color error: AppTheme.danger
    readonly property color errorContainer: AppTheme.dangerContainer

    // The accent of a tone ("checking", "ready", "warning", "error"), of a ready banner still
    // "searching", or of a kind ("confirmed", "possible", "resolved"). Checking and searching
    // take the brand colour.
    function accent(role: string): color {
        switch (role) {
        case "ready":
        case "resolved":
            return success;
        case "warning":
        case "possible":
            return warning;
        case "error":
        case "confirmed":
            return error;
        }
        return AppTheme.primary;
    }

    function tint(role: string): color {
        switch (role) {
        case "ready":
        case "resolved":
            return successContainer;
        case "warning":
        case "possible":
            return warningContainer;
        case "error":
        case "confirmed":
            return errorContainer;
        }
        return AppTheme.primaryContainer;
    }
}
