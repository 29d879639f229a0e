import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// The interface choice: the dropdown (automatic or one interface by name), the description of
// the choice and one row per interface in ranking order.
ShellCard {
    id: panel
    required property NetworkDiagnosticsController controller

    implicitHeight: column.implicitHeight + 2 * padding

    // The position of the controller's value among the dropdown's items.
    function optionIndex(): int {
        const options = (panel.controller ? panel.controller.interfaceOptions : []);
        for (let i = 0; i < options.length; ++i) {
            if (options[i].value === (panel.controller ? panel.controller.selectedOption : ""))
                return i;
        }
        return 0;
    }

    ColumnLayout {
        id: column
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        spacing: AppTheme.spacing(3.5)

        PanelHeading {
            Layout.fillWidth: true
            title: L10n.networkInterfacePanelTitle
            subtitle: L10n.networkInterfacePanelSubtitle
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1.5)
            CaptionText {
                text: L10n.networkInterfaceLabel
                font.weight: Font.DemiBold
            }
            ComboBox {
                id: dropdown
                objectName: "network-interface-select"
                Layout.fillWidth: true
                implicitHeight: AppTheme.minTouchSize
                enabled: !(panel.controller ? panel.controller.isRefreshing : false)
                model: (panel.controller ? panel.controller.interfaceOptions : [])
                textRole: "label"
                valueRole: "value"
                currentIndex: panel.optionIndex()
                Accessible.name: L10n.networkInterfaceLabel
                FocusRing { target: dropdown }
                // The dropdown always shows the controller's value; a choice the controller
                // ignores leaves it where it was.
                onActivated: index => {
                    panel.controller.selectOption(dropdown.valueAt(index));
                    dropdown.currentIndex = Qt.binding(() => panel.optionIndex());
                }

                contentItem: BodyText {
                    leftPadding: AppTheme.spacing(3.5)
                    rightPadding: dropdown.indicator.width + 8
                    text: dropdown.displayText
                    color: dropdown.enabled ? AppTheme.textOnSurface : AppTheme.textOnSurfaceVariant
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                indicator: AppIcon {
                    x: dropdown.width - width - 12
                    y: (dropdown.height - height) / 2
                    name: "expand_more"
                    size: 22
                    color: AppTheme.textOnSurfaceVariant
                }
                background: Rectangle {
                    radius: AppTheme.controlRadius
                    color: dropdown.enabled ? AppTheme.surface : AppTheme.pageBackground
                    border.width: 1
                    border.color: dropdown.activeFocus ? AppTheme.primary : AppTheme.outline
                }
                delegate: ItemDelegate {
                    id: option
                    required property var modelData
                    required property int index
                    objectName: "network-interface-option-" + modelData.value
                    width: ListView.view ? ListView.view.width : implicitWidth
                    highlighted: ListView.isCurrentItem
                    contentItem: BodyText {
                        text: option.modelData.label
                        color: AppTheme.textOnSurface
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        color: option.highlighted ? AppTheme.primaryContainer : AppTheme.surface
                    }
                }
            }
            CaptionText {
                objectName: "network-selection-description"
                Layout.fillWidth: true
                text: (panel.controller ? panel.controller.selectionDescription : "")
                wrapMode: Text.Wrap
            }
        }

        ColumnLayout {
            objectName: "network-interface-rows"
            visible: rows.count > 0
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                id: rows
                model: (panel.controller ? panel.controller.interfaceRows : [])
                delegate: ColumnLayout {
                    id: entry
                    required property string name
                    required property string kind
                    required property string details
                    required property bool active
                    required property string badge
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(1.5)
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.topMargin: AppTheme.spacing(1.5)
                        implicitHeight: 1
                        color: AppTheme.outlineVariant
                    }
                    InterfaceRow {
                        Layout.fillWidth: true
                        name: entry.name
                        kind: entry.kind
                        details: entry.details
                        active: entry.active
                        badge: entry.badge
                    }
                }
            }
        }
    }
}
