import QtQuick
import Wendro.Shell

// A small turning progress mark for work that is under way.
AppIcon {
    id: spinner
    property bool running: visible

    name: "autorenew"
    size: 22
    color: AppTheme.primary

    RotationAnimation on rotation {
        running: spinner.running
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
    }
}
