import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// Whether scanning runs, how many devices it sees, when the interfaces were last read, and the
// Check Network button.
ShellCard {
    id: panel
    required property NetworkDiagnosticsController controller

    implicitHeight: column.implicitHeight + 2 * padding

    component FactRow: RowLayout {
        id: fact
        property string label
        property string value
        property string valueName
        Layout.fillWidth: true
        spacing: AppTheme.spacing(3)
        BodyText {
            Layout.fillWidth: true
            text: fact.label
            font.pixelSize: AppTheme.textBodySmall
            elide: Text.ElideRight
        }
        BodyText {
            objectName: fact.valueName
            text: fact.value
            color: AppTheme.textOnSurface
            font.pixelSize: AppTheme.textBodySmall
            font.weight: Font.DemiBold
        }
    }

    ColumnLayout {
        id: column
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        spacing: AppTheme.spacing(3.5)

        PanelHeading {
            Layout.fillWidth: true
            title: L10n.networkDiscoveryPanelTitle
            subtitle: L10n.networkDiscoveryPanelSubtitle
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(2.5)
            FactRow {
                label: L10n.networkScanningService
                value: (panel.controller ? panel.controller.presenceActive : false) ? L10n.networkScanningRunning : L10n.networkScanningNotStarted
                valueName: "network-scanning-state"
            }
            FactRow {
                label: L10n.networkNearbyDevices
                value: L10n.networkNearbyDeviceCount((panel.controller ? panel.controller.nearbyDeviceCount : 0))
                valueName: "network-nearby-count"
            }
            FactRow {
                label: L10n.networkLastChecked
                value: (panel.controller ? panel.controller.lastCheckedLabel : "")
                valueName: "network-last-checked"
            }
        }

        ShellButton {
            id: check
            objectName: "refresh-network-diagnostics"
            Layout.fillWidth: true
            readonly property bool checking: (panel.controller ? panel.controller.isRefreshing : false)
            enabled: !checking
            opacity: enabled ? 1 : 0.72
            text: checking ? L10n.networkChecking : L10n.networkCheckNetwork
            onClicked: panel.controller.refreshDiagnostics()

            // The refresh mark, or the spinner while a check runs, centred with the text.
            contentItem: BusyLabel {
                text: check.text
                iconName: "refresh"
                busy: check.checking
                color: check.foreground
                spinnerName: "refresh-network-diagnostics-spinner"
            }
        }
    }
}
