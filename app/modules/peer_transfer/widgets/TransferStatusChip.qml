import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// The wide page's status chip: the stage of whatever transfer runs, or what is missing before
// one can start, with its tone; announced as "Transfer path: <label>".
Rectangle {
    id: chip
    property string stage: "idle"
    property bool hasContent: false
    property int peerCount: 0
    property bool cancelledByPeer: false
    // The code of the failure shown, or empty.
    property string failureCode: ""

    readonly property string label: {
        switch (stage) {
        case "failed": return failureCode === "offer_declined" ? L10n.peerTransferStatusDeclined
                            : failureCode === "offer_expired" ? L10n.peerTransferStatusExpired : L10n.peerTransferStatusFailed;
        case "cancelled": return cancelledByPeer ? L10n.peerTransferStatusPeerCancelled : L10n.peerTransferStatusCancelled;
        case "completed": return L10n.peerTransferStatusCompleted;
        case "connecting": return L10n.peerTransferStatusConnecting;
        case "waiting": return L10n.peerTransferStatusWaiting;
        case "transferring": return L10n.peerTransferStatusTransferring;
        case "verifying": return L10n.peerTransferStatusVerifying;
        case "committing": return L10n.peerTransferStatusCommitting;
        }
        if (!hasContent)
            return L10n.peerTransferStatusSelectContent;
        return peerCount > 0 ? L10n.peerTransferStatusLocalEncryption : L10n.peerTransferStatusWaitingForDevices;
    }
    // The tone of the state, drawn as the theme's container with the text colour made for it, so
    // that every state reads at 4.5:1 or better: a failure red, a cancellation amber, a verified
    // or verifying outcome teal, a transfer under way or ready content blue, nothing chosen grey.
    readonly property string toneName: stage === "failed" ? "error"
                                     : stage === "cancelled" ? "warning"
                                     : (stage === "completed" || stage === "verifying" || stage === "committing") ? "secondary"
                                     : hasContent ? "primary" : "neutral"
    readonly property color foreground: toneName === "error" ? AppTheme.textOnErrorContainer
                                      : toneName === "warning" ? AppTheme.warning
                                      : toneName === "secondary" ? AppTheme.textOnSecondaryContainer
                                      : toneName === "primary" ? AppTheme.textOnPrimaryContainer
                                      : AppTheme.textOnSurfaceVariant
    readonly property color background: toneName === "error" ? AppTheme.errorContainer
                                      : toneName === "warning" ? AppTheme.warningContainer
                                      : toneName === "secondary" ? AppTheme.secondaryContainer
                                      : toneName === "primary" ? AppTheme.primaryContainer
                                      : AppTheme.neutralContainer

    objectName: "transfer-status"
    implicitHeight: 34
    implicitWidth: row.implicitWidth + 24
    radius: 17
    color: chip.background
    Accessible.role: Accessible.StaticText
    Accessible.name: L10n.peerTransferStatusAnnouncement(label)

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: AppTheme.spacing(1.5)
        AppIcon {
            name: chip.stage === "failed" ? "error" : chip.stage === "completed" ? "check_circle" : "swap_horiz"
            size: 18
            color: chip.foreground
        }
        CaptionText {
            objectName: "transfer-status-label"
            text: chip.label
            color: chip.foreground
            font.pixelSize: AppTheme.textLabel
            font.weight: Font.Bold
        }
    }
}
