import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// The body when there are no rows to list: "loading" (a progress indicator), "error" (the
// failure with Retry) or "empty" (an icon, a title and a hint).
ShellCard {
    id: card
    property string kind: "loading"
    property string errorText
    property string emptyIcon: "history"
    property string emptyTitle
    property string emptyHint
    signal retry()

    implicitHeight: content.implicitHeight + 2 * 40

    ColumnLayout {
        id: content
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * card.padding, 520)
        spacing: AppTheme.spacing(3)

        BusyIndicator {
            objectName: "history-loading-indicator"
            visible: card.kind === "loading"
            running: visible
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
        }
        BodyText {
            visible: card.kind === "loading"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: L10n.historyLoading
            Accessible.role: Accessible.StatusBar
            Accessible.name: text
        }

        AppIcon {
            visible: card.kind !== "loading"
            Layout.alignment: Qt.AlignHCenter
            name: card.kind === "error" ? "storage" : card.emptyIcon
            size: 40
            color: card.kind === "error" ? AppTheme.error : AppTheme.primary
        }
        BodyText {
            objectName: "history-error-text"
            visible: card.kind === "error"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: AppTheme.textOnSurface
            text: card.errorText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        ShellButton {
            objectName: "history-retry"
            visible: card.kind === "error"
            Layout.alignment: Qt.AlignHCenter
            kind: "outlined"
            iconName: "refresh"
            text: L10n.historyRetry
            onClicked: card.retry()
        }

        TitleText {
            objectName: "history-empty-title"
            visible: card.kind === "empty"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: card.emptyTitle
        }
        BodyText {
            objectName: "history-empty-hint"
            visible: card.kind === "empty"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: card.emptyHint
        }
    }
}
