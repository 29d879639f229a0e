import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The send to one nearby device: starts it after its first frame, follows the controller's
// stage and progress up to the outcome, and offers Cancel, Send Again and Close. It never closes
// by itself or on a tap outside; Escape closes it only while nothing runs.
ShellDialog {
    id: dialog
    title: L10n.peerTransferDialogTitle
    required property PeerTransferController controller
    // The tapped device and the content selected when the dialog opened; kept while it is open.
    required property string peerId
    required property string peerName
    required property string peerPlatform
    required property var source
    // Shown for a send that the resumable transfer coordinator resumes: it follows the
    // controller from the start and starts nothing itself.
    property bool resumed: false

    // The tapped device as the list held it at the tap: the send goes to it, so that a device
    // that turned busy or left before the send starts ends as unavailable, with Send Again.
    property var _tappedPeer: undefined
    Component.onCompleted: {
        if (!resumed)
            _tappedPeer = controller.tappedPeer(peerId);
    }

    property bool _starting: !resumed
    property bool _cancelling: false
    property bool _retrying: false
    property bool _cancelRequested: false
    property int _sendRequest: -1
    property int _cancelRequest: -1
    property int _retryRequest: -1

    readonly property string stage: controller.stage
    // isTransferActive already holds every stage in which a transfer runs; a folder still being
    // read or packed ("selecting") keeps the dialog busy as well.
    readonly property bool busy: _starting || _retrying || controller.isTransferActive || stage === "selecting"
    readonly property var _visibleProgress: stage === "selecting" ? controller.preparationProgress
                                          : stage === "completed" ? 1 : controller.progress
    readonly property real _progressValue: _visibleProgress === undefined || _visibleProgress === null ? 0 : Number(_visibleProgress)
    readonly property bool _indeterminate: _starting || stage === "connecting" || stage === "waiting" || stage === "verifying"
                                           || stage === "committing"
    readonly property bool _showPercent: stage === "transferring"
                                         || (stage === "selecting" && controller.preparationProgress !== undefined && controller.preparationProgress !== null)
    readonly property bool _idleOrReady: stage === "idle" || stage === "ready"
    // A folder keeps its own texts, also once it was packed into an archive to send.
    readonly property bool _folder: source !== undefined && source !== null && source.isFolder === true
    // An offer the recipient declined or left unanswered: nothing failed, and it may be sent again.
    readonly property string _failureCode: controller.failure.present ? controller.failure.code : ""
    readonly property bool _declined: stage === "failed" && _failureCode === "offer_declined"
    readonly property bool _expired: stage === "failed" && _failureCode === "offer_expired"

    readonly property string _stageLabel: {
        if (_cancelRequested && _idleOrReady) return L10n.peerTransferStageCanceledLabel;
        if (_idleOrReady) return L10n.peerTransferStagePreparingLabel;
        switch (stage) {
        case "selecting": return L10n.peerTransferStagePreparingFolderLabel;
        case "connecting": return L10n.peerTransferStageConnectingLabel(peerName);
        case "waiting": return L10n.peerTransferStageWaitingLabel;
        case "transferring": return L10n.peerTransferStageTransferringLabel;
        case "verifying": return L10n.peerTransferStageVerifyingLabel;
        case "committing": return L10n.peerTransferStageCommittingLabel;
        case "completed": return L10n.peerTransferStageCompletedLabel;
        case "failed": return _declined ? L10n.peerTransferStageDeclinedLabel(peerName)
                            : _expired ? L10n.peerTransferStageExpiredLabel(peerName) : L10n.peerTransferStageFailedLabel;
        case "cancelled": return L10n.peerTransferStageCanceledLabel;
        }
        return L10n.peerTransferStagePreparingLabel;
    }
    readonly property string _stageDetail: {
        if (_cancelRequested && _idleOrReady) return L10n.peerTransferStageCanceledKeptDetail;
        if (_starting && stage === "ready") return L10n.peerTransferStageRequestingDetail(peerName);
        if (_idleOrReady) return L10n.peerTransferStageCheckingDetail;
        switch (stage) {
        case "selecting": return controller.preparationMessage;
        case "connecting": return L10n.peerTransferStageConnectingDetail;
        case "waiting": return L10n.peerTransferStageWaitingDetail;
        case "transferring": return L10n.peerTransferStageTransferringDetail;
        case "verifying": return L10n.peerTransferStageVerifyingDetail;
        case "committing": return _folder ? L10n.peerTransferStageCommittingFolderDetail : L10n.peerTransferStageCommittingDetail;
        case "completed": return _folder ? L10n.peerTransferStageCompletedFolderDetail(peerName)
                                         : L10n.peerTransferStageCompletedDetail(peerName);
        case "failed": {
            if (_declined) return L10n.peerTransferStageDeclinedDetail(peerName);
            if (_expired) return L10n.peerTransferStageExpiredDetail(peerName);
            const failure = controller.failure;
            return failure.present ? failure.message : L10n.peerTransferStageFailedDetail;
        }
        case "cancelled": return L10n.peerTransferStageCancelledDetail;
        }
        return L10n.peerTransferStageCheckingDetail;
    }

    function _startTransfer() {
        if (!dialog.visible)
            return;
        _sendRequest = controller.requestSendToTapped(_tappedPeer);
    }
    function _cancelTransfer() {
        _cancelling = true;
        _cancelRequested = true;
        _cancelRequest = controller.requestCancel();
    }
    function _retry() {
        _retrying = true;
        _cancelRequested = false;
        _retryRequest = controller.requestRetry();
    }
    function _close() {
        dialog.close();
    }

    objectName: "outgoing-transfer-dialog"
    preferredWidth: 440
    // The scroller keeps the rings' room inside the card's padding.
    padding: AppTheme.cardPadding - AppTheme.focusRingGap
    closePolicy: busy || _cancelling || _retrying ? Popup.NoAutoClose : Popup.CloseOnEscape
    view: busy || _cancelling ? "progress" : "finished"

    // Each opening makes a dialog of its own; it goes away once closed.
    onClosed: dialog.destroy()
    // The send starts once the dialog is on screen.
    onOpened: {
        if (!resumed)
            startTimer.start();
    }
    Timer {
        id: startTimer
        interval: 0
        onTriggered: dialog._startTransfer()
    }

    Connections {
        target: dialog.controller
        function onRequestFinished(request: int) {
            if (request === dialog._sendRequest)
                dialog._starting = false;
            if (request === dialog._cancelRequest) {
                dialog._cancelling = false;
                dialog._starting = false;
            }
            if (request === dialog._retryRequest)
                dialog._retrying = false;
        }
        // A send resumed meanwhile gets a dialog of its own; one whose send has ended gives way
        // to it, so that only the running send is shown.
        function onResumedSendStarted() {
            if (!dialog.busy && !dialog._cancelling && !dialog._retrying)
                dialog.close();
        }
    }

    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.surface
        border.width: 1
        border.color: AppTheme.outlineVariant
    }
    contentItem: Flickable { // qmllint disable deferred-property-id
        id: scroller
        implicitHeight: body.implicitHeight + 2 * AppTheme.focusRingGap
        contentHeight: body.implicitHeight + 2 * AppTheme.focusRingGap
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar { visible: scroller.interactive }

        ColumnLayout {
            id: body
            objectName: "outgoing-transfer-progress"
            x: AppTheme.focusRingGap
            y: AppTheme.focusRingGap
            width: scroller.width - 2 * AppTheme.focusRingGap
            spacing: 14

            RowLayout {
                spacing: 12
                Rectangle {
                    objectName: "outgoing-transfer-stage-icon"
                    readonly property string glyph: dialog.stage === "completed" ? "check_circle"
                                                  : dialog.stage === "failed" ? "error"
                                                  : dialog.stage === "cancelled" ? "close"
                                                  : dialog.busy ? "file_upload" : "send"
                    readonly property color tone: dialog.stage === "completed" ? AppTheme.success
                                                : dialog.stage === "failed" ? AppTheme.error
                                                : dialog.stage === "cancelled" ? AppTheme.warning : AppTheme.primary
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 13
                    color: AppTheme.alpha(tone, 0.12)
                    AppIcon { anchors.centerIn: parent; name: parent.glyph; color: parent.tone }
                }
                TitleText {
                    Layout.fillWidth: true
                    text: L10n.peerTransferDialogTitle
                    wrapMode: Text.Wrap
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                AppIcon {
                    Layout.alignment: Qt.AlignTop
                    name: dialog.source.isFolder ? "folder" : "description"
                    color: AppTheme.primary
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    MiddleCutText {
                        objectName: "outgoing-transfer-name"
                        Layout.fillWidth: true
                        wholeName: dialog.source.displayName
                        color: AppTheme.textOnSurface
                        font.weight: Font.Bold
                    }
                    CaptionText {
                        objectName: "outgoing-transfer-kind"
                        Layout.fillWidth: true
                        text: L10n.peerTransferKindAndSize(dialog.source.isFolder ? L10n.peerTransferKindFolder : L10n.peerTransferKindFile,
                                                           AppFormat.byteSize(dialog.source.sizeBytes))
                        elide: Text.ElideRight
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                AppIcon {
                    size: 20
                    name: dialog.peerPlatform === "android" ? "android"
                        : dialog.peerPlatform === "ios" ? "phone_iphone"
                        : dialog.peerPlatform === "macos" ? "laptop_mac" : "desktop_windows"
                    color: AppTheme.textOnSurfaceVariant
                }
                BodyText {
                    objectName: "outgoing-transfer-peer"
                    Layout.fillWidth: true
                    text: L10n.peerTransferSendingTo(dialog.peerName)
                    font.pixelSize: AppTheme.textBodySmall
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                }
            }

            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: AppTheme.outlineVariant }

            // qmllint disable
            TransferProgressBlock {
                Layout.fillWidth: true
                namePrefix: "outgoing-transfer"
                stageText: dialog._stageLabel
                showPercent: dialog._showPercent
                fraction: dialog._progressValue
                indeterminate: dialog._indeterminate
                showBytes: dialog.stage === "transferring"
                transferredBytes: dialog.controller.transferredBytes
                totalBytes: dialog.controller.totalBytes
                readonly property var speed: dialog.controller.bytesPerSecond
                speedText: speed === undefined || speed === null ? L10n.peerTransferCalculatingSpeed
                                                                 : L10n.peerTransferSpeed(AppFormat.byteSize(Math.round(Number(speed))))

                BodyText {
                    objectName: "outgoing-transfer-detail"
                    Layout.fillWidth: true
                    text: dialog._stageDetail
                    color: dialog.stage === "failed" ? AppTheme.error : AppTheme.textOnSurfaceVariant
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            MiddleCutText {
                objectName: "outgoing-transfer-current-file"
                readonly property var name: dialog.controller.currentFile
                visible: dialog.controller.totalFiles > 0 && name !== undefined && name !== null
                Layout.fillWidth: true
                wholeName: visible ? L10n.peerTransferCurrentFile(name, dialog.controller.completedFiles, dialog.controller.totalFiles) : ""
                // qmllint enable
                font.pixelSize: AppTheme.textCaption
            }

            Rectangle {
                visible: dialog.stage === "completed" && dialog.controller.isIntegrityVerified
                Layout.fillWidth: true
                implicitHeight: 1
                color: AppTheme.outlineVariant
            }
            Rectangle {
                objectName: "integrity-verified"
                visible: dialog.stage === "completed" && dialog.controller.isIntegrityVerified
                Layout.alignment: Qt.AlignLeft
                implicitWidth: verifiedRow.implicitWidth + 20
                implicitHeight: 32
                radius: 16
                color: AppTheme.alpha(AppTheme.success, 0.1)
                RowLayout {
                    id: verifiedRow
                    anchors.centerIn: parent
                    spacing: 6
                    AppIcon { name: "verified_user"; size: 18; color: AppTheme.success }
                    CaptionText {
                        objectName: "integrity-verified-text"
                        text: dialog._folder ? L10n.peerTransferFolderIntegrityVerified : L10n.peerTransferIntegrityVerified
                        color: AppTheme.success
                        font.weight: Font.Bold
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 8
                Item { Layout.fillWidth: true }
                // Cancel while the send runs, then Close (and Send Again) in its place: the
                // buttons of the view that went away leave the focus chain and the accessible tree.
                // qmllint disable unqualified
                Loader {
                    sourceComponent: dialog.view === "progress" ? cancelButton : endButtons
                }
                Component {
                    id: cancelButton
                    ShellButton {
                        objectName: "cancel-transfer"
                        kind: "outlined"
                        iconName: "close"
                        enabled: !dialog._cancelling
                        text: dialog._cancelling ? L10n.peerTransferCanceling
                                                 : dialog.stage === "selecting" ? L10n.peerTransferCancelPreparation
                                                                                : L10n.peerTransferCancelSending
                        onClicked: dialog._cancelTransfer()
                    }
                }
                Component {
                    id: endButtons
                    RowLayout {
                        id: ends
                        readonly property bool offerRetry: dialog.stage === "failed" && dialog.controller.canRetry
                        spacing: 8
                        ShellButton {
                            objectName: "close-transfer-dialog"
                            kind: ends.offerRetry ? "text" : "filled"
                            text: L10n.peerTransferClose
                            onClicked: dialog._close()
                        }
                        Loader {
                            active: ends.offerRetry
                            visible: active
                            sourceComponent: ShellButton {
                                objectName: "retry-transfer"
                                kind: "filled"
                                iconName: "refresh"
                                text: L10n.peerTransferSendAgain
                                onClicked: dialog._retry()
                            }
                        }
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}
