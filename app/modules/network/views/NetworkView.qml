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

    currentRoute: AppRoutes.name(AppRoutes.Network)
    selectedRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.networkDiagnosticsTitle

    ColumnLayout {
        id: content
        objectName: "networkDiagnosticsContent"
        width: parent ? parent.width : 0
        spacing: 20

        ColumnLayout {
            spacing: 14
            Layout.fillWidth: true
            PillCaption { icon: "travel_explore"; text: L10n.networkDiagnosticsChip }
            HeadlineText {
                Layout.topMargin: 4
                Layout.fillWidth: true
                text: L10n.networkDiagnosticsTitle
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.fillWidth: true
                Layout.maximumWidth: 720
                text: L10n.networkDiagnosticsIntro
                lineHeight: 1.3
                wrapMode: Text.Wrap
            }
        }

        StatusBanner {
            objectName: "network-status-banner"
            Layout.fillWidth: true
            tone: page.controller.statusTone
            title: page.controller.statusTitle
            detail: page.controller.statusDetail
        }

        // Side by side at 760 and wider (six parts to four), else stacked.
        GridLayout {
            id: panels
            objectName: "network-panels"
            readonly property bool sideBySide: content.width >= 760
            Layout.fillWidth: true
            columns: sideBySide ? 2 : 1
            columnSpacing: 20
            rowSpacing: 20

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
