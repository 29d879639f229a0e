pragma Singleton
import QtQuick

// The colours of the diagnostics tones and finding kinds: green for what works, amber for what
// deserves a look, red for what is broken; each with a light tint for backgrounds.
QtObject {
    readonly property color success: "#16864A"
    readonly property color successContainer: "#E6F6EC"
    readonly property color warning: "#B86E00"
    readonly property color warningContainer: "#FFF4E0"
    readonly property color error: "#C63C3C"
    readonly property color errorContainer: "#FFEDEC"

    // The accent of a tone ("checking", "ready", "warning", "error") or a kind ("confirmed",
    // "possible", "resolved").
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
        return "#315CE7";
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
        return "#E9EEFF";
    }
}
