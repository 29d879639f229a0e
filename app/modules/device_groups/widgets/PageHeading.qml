import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// The page's heading: the label, the title, the explanation and the New Device Group button,
// to the right of the texts from 560 wide, below them at full width when narrower.
GridLayout {
    id: heading
    property bool busy: false
    readonly property bool inRow: width >= 560
    signal createRequested()

    columns: inRow ? 2 : 1
    columnSpacing: AppTheme.spacing(5)
    rowSpacing: AppTheme.spacing(4)

    ColumnLayout {
        Layout.fillWidth: true
        spacing: AppTheme.spacing(2.5)
        PillCaption { icon: "hub"; text: L10n.deviceGroupsEyebrow }
        HeadlineText {
            Layout.fillWidth: true
            text: L10n.deviceGroupsTitle
            wrapMode: Text.Wrap
        }
        BodyText {
            Layout.fillWidth: true
            Layout.maximumWidth: 680
            text: L10n.deviceGroupsDescription
            lineHeight: 1.25
            wrapMode: Text.Wrap
        }
    }
    ShellButton {
        objectName: "create-device-group"
        Layout.alignment: heading.inRow ? (Qt.AlignRight | Qt.AlignVCenter) : Qt.AlignLeft
        Layout.fillWidth: !heading.inRow
        enabled: !heading.busy
        text: L10n.deviceGroupsNewGroup
        iconName: "add"
        onClicked: heading.createRequested()
    }
}
