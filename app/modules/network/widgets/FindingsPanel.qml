import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// The findings in the controller's order, under "Results" when one says discovery works and
// "Possible causes" otherwise.
ShellCard {
    id: panel
    required property NetworkDiagnosticsController controller

    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        spacing: 0

        PanelHeading {
            objectName: "network-findings-heading"
            Layout.fillWidth: true
            Layout.bottomMargin: AppTheme.spacing(1.5)
            title: (panel.controller ? panel.controller.anyFindingResolved : false) ? L10n.networkResultsTitle : L10n.networkPossibleCausesTitle
            subtitle: L10n.networkFindingsSubtitle
        }

        Repeater {
            model: (panel.controller ? panel.controller.findingRows : [])
            delegate: ColumnLayout {
                id: entry
                required property int index
                required property string kind
                required property string title
                required property string detail
                objectName: "network-finding-row-" + index
                Layout.fillWidth: true
                spacing: 0
                Rectangle {
                    visible: entry.index > 0
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: AppTheme.outlineVariant
                }
                FindingRow {
                    Layout.fillWidth: true
                    Layout.topMargin: AppTheme.spacing(3.5)
                    Layout.bottomMargin: AppTheme.spacing(3.5)
                    kind: entry.kind
                    title: entry.title
                    detail: entry.detail
                }
            }
        }
    }
}
