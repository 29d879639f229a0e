import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// One row of the list (a delegate of HistoryRecordsModel). The rows of one day form one
// bordered card: each row draws its slice of it, rounded at the top in the day's first row and
// at the bottom in its last, with a thin divider above every row but the first.
// Wide: icon, name and subtitle, size, time and result. Compact: icon, name and subtitle
// followed by the time, and result.
Item {
    id: item
    objectName: "history-item"

    required property int index
    required property string recordId
    required property string fileName
    required property bool isLinkShare
    required property bool isSend
    required property bool isSuccess
    required property string resultLabel
    required property string subtitle
    required property string sizeText
    required property string timeText
    required property bool firstInDay
    required property bool lastInDay
    required property string accessibleLabel
    // Where a received file or folder was saved; empty for every other row.
    required property string savedText
    // The parts of the subtitle a narrow row may cut (the device's name, then the failure text).
    required property var subtitleCuts
    property bool compact: false

    readonly property real sideMargin: compact ? 14 : 18
    implicitHeight: Math.max(compact ? 72 : 70, row.implicitHeight + 28)
    height: implicitHeight

    Accessible.role: Accessible.ListItem
    Accessible.name: accessibleLabel

    Item {
        anchors.fill: parent
        clip: true
        Rectangle {
            readonly property real overhang: 2 * AppTheme.cardRadius
            width: parent.width
            y: item.firstInDay ? 0 : -overhang
            height: item.height - y + (item.lastInDay ? 0 : overhang)
            radius: AppTheme.cardRadius
            color: AppTheme.surface
            border.width: 1
            border.color: AppTheme.outlineVariant
        }
    }
    Rectangle {
        visible: !item.firstInDay
        x: item.sideMargin
        width: item.width - 2 * item.sideMargin
        height: 1
        color: AppTheme.outlineVariant
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: item.sideMargin
        anchors.rightMargin: item.sideMargin
        anchors.verticalCenter: parent.verticalCenter
        spacing: item.compact ? 12 : 14

        HistoryIcon {
            Layout.alignment: Qt.AlignVCenter
            isLinkShare: item.isLinkShare
            isSend: item.isSend
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: AppTheme.spacing(0.75)
            TitleText {
                objectName: "history-item-name"
                Layout.fillWidth: true
                text: item.fileName
                font.pixelSize: AppTheme.textBody
                font.weight: Font.DemiBold
                elide: Text.ElideMiddle
                mayElide: true
                maximumLineCount: 1
                Accessible.ignored: true
            }
            CaptionText {
                objectName: "history-item-subtitle"
                visible: !item.compact
                Layout.fillWidth: true
                text: item.subtitle
                wrapMode: Text.Wrap
                maximumLineCount: item.isSuccess ? 2 : 4
                elide: Text.ElideRight
                lineHeight: 1.15
                Accessible.ignored: true
            }
            // Compact, the time follows the subtitle: a subtitle too long for its lines (a long
            // device name) has the device's name cut in its middle, so that the rest of it (the
            // direction, the bytes moved, the failure) and the time stay whole; only where even a
            // name cut short leaves no room is the failure text cut in its middle as well.
            MiddleCutText {
                objectName: "history-item-subtitle"
                visible: item.compact
                Layout.fillWidth: true
                wholeName: item.subtitle + " · " + item.timeText
                cutParts: item.subtitleCuts
                maximumLineCount: item.isSuccess ? 2 : 4
                font.pixelSize: AppTheme.textCaption
                lineHeight: 1.15
                Accessible.ignored: true
            }
            // A long folder keeps both its ends in sight.
            MiddleCutText {
                objectName: "history-item-saved"
                visible: item.savedText !== ""
                Layout.fillWidth: true
                wholeName: item.savedText
                font.pixelSize: AppTheme.textCaption
                color: AppTheme.textOnSurfaceVariant
                Accessible.ignored: true
            }
        }

        CaptionText {
            objectName: "history-item-size"
            visible: !item.compact
            Layout.preferredWidth: 120
            text: item.sizeText
            font.family: "monospace"
            color: AppTheme.textOnSurface
            Accessible.ignored: true
        }
        CaptionText {
            objectName: "history-item-time"
            visible: !item.compact
            Layout.preferredWidth: 110
            text: item.timeText
            font.family: "monospace"
            color: AppTheme.textOnSurface
            Accessible.ignored: true
        }
        Item {
            Layout.preferredWidth: item.compact ? badge.implicitWidth : 86
            Layout.preferredHeight: badge.implicitHeight
            Layout.alignment: Qt.AlignVCenter
            ResultBadge {
                id: badge
                objectName: "history-item-result"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                success: item.isSuccess
                text: item.resultLabel
            }
        }
    }
}
