import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell

// The frame of the page's two cards: a white card with a title, an optional subtitle, optional
// header controls at the right and a body. A `fill` card takes the height it is given and
// scrolls its body under a fixed header.
ShellCard {
    id: frame
    property string title
    property string subtitle
    property bool compact: false
    property bool fill: false
    // Header controls, at the right of the title (at most 60% of the inner width), or on a line
    // of their own below it (the whole inner width).
    property alias headerControls: controlsRow.data
    // The body's items.
    default property alias body: bodyColumn.data

    padding: compact ? 16 : 22
    implicitHeight: fill ? 0 : layout.implicitHeight + 2 * padding

    readonly property real innerWidth: width - 2 * padding
    // Header controls go below the title in a narrow filled card (the desktop build has no
    // text scale, so the large-text case never arises).
    readonly property bool stackHeader: fill && innerWidth < 360
    readonly property real controlsRoom: stackHeader ? innerWidth : innerWidth * 0.6

    ColumnLayout {
        id: layout
        x: frame.padding
        y: frame.padding
        width: frame.innerWidth
        height: frame.fill ? frame.height - 2 * frame.padding : implicitHeight
        spacing: frame.compact ? 12 : 18

        GridLayout {
            Layout.fillWidth: true
            columns: frame.stackHeader ? 1 : 2
            columnSpacing: AppTheme.spacing(3)
            rowSpacing: AppTheme.spacing(2)
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: AppTheme.spacing(1)
                TitleText {
                    Layout.fillWidth: true
                    text: frame.title
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
                CaptionText {
                    Layout.fillWidth: true
                    visible: !frame.compact && frame.subtitle !== ""
                    text: frame.subtitle
                    wrapMode: Text.Wrap
                    font.pixelSize: AppTheme.textLabel
                    textFormat: Text.PlainText
                }
            }
            // Never wider than `controlsRoom`: controls that need more give up room themselves (a
            // button shows only its icon).
            RowLayout {
                id: controlsRow
                Layout.alignment: frame.stackHeader ? Qt.AlignRight : (Qt.AlignRight | Qt.AlignVCenter)
                Layout.maximumWidth: frame.controlsRoom
                spacing: AppTheme.spacing(2)
            }
            CaptionText {
                Layout.columnSpan: frame.stackHeader ? 1 : 2
                Layout.fillWidth: true
                visible: frame.compact && frame.subtitle !== ""
                text: frame.subtitle
                wrapMode: Text.Wrap
                font.pixelSize: AppTheme.textLabel
                textFormat: Text.PlainText
            }
        }

        // The body; only a `fill` card scrolls it, any other card is as tall as its body.
        WorkspaceScrollView {
            id: scroller
            objectName: frame.fill ? "nearby-devices-scroll" : ""
            Layout.fillWidth: true
            Layout.fillHeight: frame.fill
            Layout.preferredHeight: frame.fill ? -1 : bodyColumn.implicitHeight
            interactive: frame.fill
            // A body that does not scroll is never cut: the rings of controls at its edges show whole.
            clip: frame.fill
            rightGap: frame.fill ? 8 : 0
            contentHeight: bodyColumn.implicitHeight
            ColumnLayout {
                id: bodyColumn
                width: scroller.availableWidth
                spacing: AppTheme.spacing(3)
            }
        }
    }
}
