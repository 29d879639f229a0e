import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// The network diagnostics page: the heading, the overall status, the interface choice beside
// (or above) the discovery state, and the findings. Everything shown comes from the controller.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the network binding registered it for the route.
    required property NetworkDiagnosticsController controller
    // The route's controller is released while the page is still fading out: from then on it
    // reads as null, so the bindings of this page and its panels read it guarded.

    currentRoute: AppRoutes.name(AppRoutes.Network)
    selectedRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.networkDiagnosticsTitle

    ColumnLayout {
        id: content
        objectName: "network-diagnostics-content"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(5)

        PageIntro {
            Layout.fillWidth: true
            icon: "travel_explore"
            pill: L10n.networkDiagnosticsChip
            title: L10n.networkDiagnosticsTitle
            text: L10n.networkDiagnosticsIntro
        }

        StatusBanner {
            objectName: "network-status-banner"
            Layout.fillWidth: true
            tone: (page.controller ? page.controller.statusTone : "")
            title: (page.controller ? page.controller.statusTitle : "")
            detail: (page.controller ? page.controller.statusDetail : "")
            found: (page.controller ? page.controller.nearbyDeviceCount > 0 : false)
        }

        // Side by side at 760 and wider (six parts to four), else stacked.
        GridLayout {
            id: panels
            objectName: "network-panels"
            readonly property bool sideBySide: content.width >= 760
            Layout.fillWidth: true
            columns: sideBySide ? 2 : 1
            columnSpacing: AppTheme.spacing(5)
            rowSpacing: AppTheme.spacing(5)

            InterfacePanel {
                objectName: "network-interface-panel"
                controller: page.controller
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: !panels.sideBySide
                Layout.preferredWidth: panels.sideBySide ? (content.width - panels.columnSpacing) * 0.6 : -1
            }
            DiscoveryPanel {
                objectName: "network-discovery-panel"
                controller: page.controller
                Layout.alignment: Qt.AlignTop
                Layout.fillWidth: !panels.sideBySide
                Layout.preferredWidth: panels.sideBySide ? (content.width - panels.columnSpacing) * 0.4 : -1
            }
        }

        FindingsPanel {
            objectName: "network-findings-panel"
            Layout.fillWidth: true
            controller: page.controller
        }
    }
}
