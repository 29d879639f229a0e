import QtQuick
import QtQuick.Controls.Basic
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
        spacing: 12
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
        spacing: 14

        PanelHeading {
            Layout.fillWidth: true
            title: L10n.networkDiscoveryPanelTitle
            subtitle: L10n.networkDiscoveryPanelSubtitle
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 10
            FactRow {
                label: L10n.networkScanningService
                value: panel.controller.presenceActive ? L10n.networkScanningRunning : L10n.networkScanningNotStarted
                valueName: "network-scanning-state"
            }
            FactRow {
                label: L10n.networkNearbyDevices
                value: L10n.networkNearbyDeviceCount(panel.controller.nearbyDeviceCount)
                valueName: "network-nearby-count"
            }
            FactRow {
                label: L10n.networkLastChecked
                value: panel.controller.lastCheckedLabel
                valueName: "network-last-checked"
            }
        }

        ShellButton {
            id: check
            objectName: "refresh-network-diagnostics"
            Layout.fillWidth: true
            readonly property bool checking: panel.controller.isRefreshing
            enabled: !checking
            text: checking ? L10n.networkChecking : L10n.networkCheckNetwork
            iconName: checking ? "" : "refresh"
            onClicked: panel.controller.refreshDiagnostics()
            opacity: enabled ? 1 : 0.72

            BusyIndicator {
                objectName: "refresh-network-diagnostics-spinner"
                visible: check.checking
                running: visible
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
                x: check.width / 2 - check.contentItem.implicitWidth / 2 - width - 6
                palette.dark: AppTheme.textOnPrimary
            }
        }
    }
}
