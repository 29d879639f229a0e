import QtQuick
import QtQuick.Controls.Basic
import Wendro.L10n
import Wendro.Shell
import Wendro.History

// The result filter: All, Successful and Incomplete. On the compact layout the bar spans its
// width and the buttons share it; on the wide layout each button is 88 wide.
Rectangle {
    id: tabs
    objectName: "history-tabs"
    required property HistoryController controller
    property bool compact: false

    readonly property var filterNames: ["all", "success", "failure"]
    readonly property real inset: 4
    readonly property real buttonWidth: compact ? (width - 2 * inset) / 3 : 88

    implicitWidth: compact ? 3 * 88 + 2 * inset : 3 * buttonWidth + 2 * inset
    implicitHeight: 44
    radius: AppTheme.controlRadius
    color: AppTheme.surface
    border.width: 1
    border.color: AppTheme.outlineVariant

    Row {
        x: tabs.inset
        y: tabs.inset
        // The buttons use the bar's state by its id (see HistoryView.qml).
        // qmllint disable unqualified
        Repeater {
            model: 3
            delegate: Button {
                id: tab
                required property int index
                // The page drops its controller before its items when it closes.
                readonly property bool current: tabs.controller !== null && tabs.controller.filter === index

                objectName: "history-filter-" + tabs.filterNames[index]
                width: tabs.buttonWidth
                height: tabs.height - 2 * tabs.inset
                text: index === 0 ? L10n.historyFilterAll : index === 1 ? L10n.historyFilterSuccess : L10n.historyFilterFailure
                hoverEnabled: enabled
                leftPadding: AppTheme.spacing(0.5)
                rightPadding: AppTheme.spacing(0.5)
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.selectable: true
                Accessible.selected: current
                onClicked: tabs.controller.selectFilter(index)
                FocusRing { target: tab; cornerRadius: AppTheme.controlRadius - tabs.inset }

                contentItem: Text {
                    text: tab.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    // A label that is too long for its button gets a smaller size, never an ellipsis.
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: AppTheme.textCaptionSmall
                    font.pixelSize: AppTheme.textLabel
                    font.weight: Font.DemiBold
                    color: tab.current ? AppTheme.textOnPrimary : AppTheme.textOnSurfaceVariant
                }
                background: Rectangle {
                    radius: AppTheme.controlRadius - tabs.inset
                    color: tab.current ? AppTheme.primary
                                       : tab.hovered ? AppTheme.alpha(AppTheme.primary, 0.07) : "transparent"
                }
            }
        }
        // qmllint enable unqualified
    }
}
