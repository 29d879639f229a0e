import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// The progress of a transfer in either direction: the stage and the percentage on one line, the
// bar, the items given to the block (the stage's detail), then the bytes moved "a / b" (with the
// speed at its end when given). `namePrefix` names the parts: "<prefix>-stage", "<prefix>-percent",
// "<prefix>-bytes", "<prefix>-speed"; the bar is `barName`.
ColumnLayout {
    id: block
    default property alias details: middle.data
    property string namePrefix
    property string barName: namePrefix + "-bar"
    property string stageText
    property color stageColor: AppTheme.textOnSurface
    property bool showPercent: false
    // 0 to 1.
    property real fraction: 0
    // The fraction as a whole percentage, an exact half rounded up.
    property int percent: Math.round(fraction * 100)
    property bool indeterminate: false
    property bool showBytes: false
    property real transferredBytes: 0
    property real totalBytes: 0
    property string speedText

    spacing: AppTheme.spacing(2)

    // The stage and, at its right, the percentage. Placed by anchors rather than a row layout:
    // the percentage appears with the stage that shows it, and a layout places a newly shown
    // item only at its next polish, so for a frame it was drawn over the stage's text.
    Item {
        Layout.fillWidth: true
        implicitHeight: Math.max(stageLabel.implicitHeight, percentLabel.visible ? percentLabel.implicitHeight : 0)
        TitleText {
            id: stageLabel
            objectName: block.namePrefix + "-stage"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            rightPadding: percentLabel.visible ? percentLabel.implicitWidth + AppTheme.spacing(2.5) : 0
            text: block.stageText
            color: block.stageColor
            font.pixelSize: AppTheme.textBody
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        BodyText {
            id: percentLabel
            objectName: block.namePrefix + "-percent"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: block.showPercent
            text: L10n.peerTransferPercent(block.percent)
            color: AppTheme.primary
            font.weight: Font.Bold
        }
    }
    ShellProgressBar {
        objectName: block.barName
        // Named by the stage, which the bar's value or its running shows.
        Accessible.name: block.stageText
        Layout.fillWidth: true
        indeterminate: block.indeterminate
        value: block.fraction
    }
    ColumnLayout {
        id: middle
        Layout.fillWidth: true
        visible: children.length > 0
        spacing: block.spacing
    }
    RowLayout {
        objectName: block.namePrefix + "-bytes-row"
        visible: block.showBytes
        Layout.fillWidth: true
        CaptionText {
            objectName: block.namePrefix + "-bytes"
            Layout.fillWidth: true
            text: L10n.peerTransferBytesProgress(AppFormat.byteSize(block.transferredBytes), AppFormat.byteSize(block.totalBytes))
        }
        CaptionText {
            objectName: block.namePrefix + "-speed"
            visible: block.speedText !== ""
            text: block.speedText
        }
    }
}
