import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The "Content to send" card: the source buttons, the preparation banner while content is read
// or packed, the last transfer failure, and the hint or the summary of the chosen content.
CardFrame {
    id: card
    required property PeerTransferController controller
    // The controller's selection and failure (not present when there is none).
    property sendSource selectedSource
    property transferFailure failure
    // No transfer is active and no content is being prepared.
    property bool canSend: false

    readonly property bool hasContent: selectedSource.present
    // Buttons stack in a column in a narrow card that is not compact.
    readonly property bool stackButtons: !compact && innerWidth < 340

    title: L10n.peerTransferContentTitle
    // A compact card has no subtitle.
    subtitle: compact ? "" : L10n.peerTransferContentSubtitle

    GridLayout {
        objectName: "content-source-buttons"
        Layout.fillWidth: true
        columns: card.stackButtons ? 1 : 2
        columnSpacing: AppTheme.spacing(2)
        rowSpacing: AppTheme.spacing(2)
        SourceButton {
            objectName: "pick-single-file"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            compact: card.compact
            iconName: "description"
            text: card.hasContent ? L10n.peerTransferChangeFile : L10n.peerTransferSelectFile
            enabled: card.canSend
            onClicked: card.controller.requestPickFile()
        }
        SourceButton {
            objectName: "pick-folder"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            compact: card.compact
            iconName: "folder"
            text: card.hasContent ? L10n.peerTransferChangeFolder : L10n.peerTransferSelectFolder
            enabled: card.canSend
            onClicked: card.controller.requestPickFolder()
        }
    }

    SourcePreparationBanner {
        Layout.fillWidth: true
        visible: card.controller.stage === "selecting"
        controller: card.controller
    }

    FailureBox {
        objectName: "transfer-failure-message"
        Layout.fillWidth: true
        // A declined or unanswered offer is no failure of this device: the chip and the
        // dialog tell it.
        visible: card.failure.present && card.failure.code !== "offer_declined" && card.failure.code !== "offer_expired"
        message: card.failure.message
    }

    CaptionText {
        objectName: "content-size-hint"
        Layout.fillWidth: true
        visible: !card.hasContent
        text: L10n.peerTransferContentSizeHint
        wrapMode: Text.Wrap
        font.pixelSize: AppTheme.textLabel
        textFormat: Text.PlainText
    }

    // Made anew for each selection, so the contents section starts collapsed.
    Loader {
        Layout.fillWidth: true
        active: card.hasContent
        visible: active
        // Qt 6.4's qmllint cannot see this file's ids from inside a component; they resolve at run time.
        // qmllint disable unqualified
        sourceComponent: SelectedSourceSummary {
            source: card.selectedSource
            canSend: card.canSend
            onRemoveRequested: card.controller.requestClearSelectedSource()
        }
        // qmllint enable unqualified
    }
}
