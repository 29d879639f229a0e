import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell
import Wendro.L10n
import Wendro.PeerTransfer

// The offer of another device (who sends what, how large, into which folder) with Reject,
// Receive and Change; after an acceptance the same dialog follows the receive to its end.
// Modal: a tap outside or Escape never closes it. Every name that comes from the other device
// is shown as plain text.
ShellDialog {
    id: dialog
    objectName: "incoming-transfer-dialog"
    required property IncomingTransferDialogState dialogState
    readonly property IncomingTransferDialogState st: dialogState
    title: dialog.st.showingProgress ? L10n.incomingTransferProgressTitle
                                     : dialog.st.offerEnded === "expired" ? L10n.incomingTransferOfferExpiredTitle
                                     : dialog.st.offerEnded !== "" ? L10n.incomingTransferOfferWithdrawnTitle
                                     : dialog.st.isFolder ? L10n.incomingTransferTitleFolder : L10n.incomingTransferTitleFile
    // Each view is built only while it shows, so that the controls and texts of the one before
    // leave both the focus chain and what a screen reader reads.
    view: !dialog.st.showingProgress ? (dialog.st.offerEnded !== "" ? "ended" : "offer")
                                     : dialog.st.stageActive ? "progress" : "finished"
    readonly property bool busy: dialog.st.accepting || dialog.st.rejecting

    closePolicy: Popup.NoAutoClose
    preferredWidth: 440
    // The scroller keeps the rings' room inside the card's padding.
    padding: AppTheme.cardPadding - AppTheme.focusRingGap
    onClosed: dialog.st.markClosed()


    background: Rectangle {
        radius: AppTheme.dialogRadius
        color: AppTheme.surface
        border.width: 1
        border.color: AppTheme.outlineVariant
    }

    function stageLabel(stage: string): string {
        switch (stage) {
        case "selecting": return L10n.incomingTransferStageSelecting;
        case "connecting": return L10n.incomingTransferStageConnecting;
        case "waiting": return L10n.incomingTransferStageWaiting;
        case "transferring": return L10n.incomingTransferStageTransferring;
        case "verifying": return L10n.incomingTransferStageVerifying;
        case "committing": return L10n.incomingTransferStageCommitting;
        case "completed": return L10n.incomingTransferStageCompleted;
        case "failed": return dialog.st.interrupted ? L10n.incomingTransferStageInterrupted : L10n.incomingTransferStageFailed;
        case "cancelled": return dialog.st.senderCancelled ? L10n.incomingTransferStageSenderCancelled
                                                    : L10n.incomingTransferStageCancelled;
        default: return L10n.incomingTransferStageReady;
        }
    }
    function stageDetail(stage: string): string {
        switch (stage) {
        case "connecting": return L10n.incomingTransferDetailConnecting;
        case "waiting": return L10n.incomingTransferDetailWaiting;
        case "transferring": return L10n.incomingTransferDetailTransferring;
        case "verifying": return L10n.incomingTransferDetailVerifying;
        case "committing": return dialog.st.isFolder ? L10n.incomingTransferDetailCommittingFolder
                                                     : L10n.incomingTransferDetailCommitting;
        case "completed": return dialog.st.isFolder ? L10n.incomingTransferDetailCompletedFolder
                                                    : L10n.incomingTransferDetailCompleted;
        case "failed": return dialog.st.interrupted ? L10n.incomingTransferDetailInterrupted : L10n.incomingTransferDetailFailed;
        case "cancelled": return dialog.st.senderCancelled ? L10n.incomingTransferDetailSenderCancelled
                                                    : L10n.incomingTransferDetailCancelled;
        default: return L10n.incomingTransferDetailPleaseWait;
        }
    }
    function platformIcon(platform: string): string {
        switch (platform) {
        case "android": return "phone_android";
        case "ios": return "phone_iphone";
        case "macos": return "laptop_mac";
        case "windows": return "desktop_windows";
        default: return "computer";
        }
    }

    Flickable {
        id: scroller
        objectName: "incoming-transfer-scroll"
        anchors.fill: parent
        implicitHeight: body.implicitHeight + 2 * AppTheme.focusRingGap
        contentHeight: body.implicitHeight + 2 * AppTheme.focusRingGap
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
        KeyboardScroll { flickable: scroller }

        ColumnLayout {
            id: body
            x: AppTheme.focusRingGap
            y: AppTheme.focusRingGap
            width: scroller.width - 2 * AppTheme.focusRingGap
            spacing: 14

            // Qt 6.4's qmllint cannot see this file's ids from inside a component; they resolve at
            // run time.
            // qmllint disable unqualified

            // The offer ended without a decision: what happened, and Close.
            Loader {
                active: !dialog.st.showingProgress && dialog.st.offerEnded !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: ColumnLayout {
                    objectName: "incoming-transfer-ended"
                    // The body's width, not the loader's: a loader in a layout takes its item's
                    // implicit width whenever that changes (a long name's), and the view would
                    // then grow past the dialog.
                    width: body.width
                    spacing: 14

                    RowLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        AppIcon { name: "schedule"; size: 26; color: AppTheme.warning }
                        TitleText {
                            objectName: "incoming-transfer-ended-title"
                            Layout.fillWidth: true
                            text: dialog.st.offerEnded === "expired" ? L10n.incomingTransferOfferExpiredTitle
                                                                     : L10n.incomingTransferOfferWithdrawnTitle
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                        }
                    }
                    BodyText {
                        objectName: "incoming-transfer-ended-detail"
                        Layout.fillWidth: true
                        text: dialog.st.offerEnded === "expired" ? L10n.incomingTransferOfferExpired(dialog.st.senderName)
                                                                 : L10n.incomingTransferOfferWithdrawn(dialog.st.senderName)
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        ShellButton {
                            objectName: "close-ended-incoming-offer"
                            kind: "filled"
                            text: L10n.incomingTransferClose
                            onClicked: dialog.st.close()
                        }
                    }
                }
            }

            // The offer view.
            Loader {
                active: !dialog.st.showingProgress && dialog.st.offerEnded === ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: ColumnLayout {
                    objectName: "incoming-transfer-offer"
                    // The body's width, not the loader's: a loader in a layout takes its item's
                    // implicit width whenever that changes (a long name's), and the view would
                    // then grow past the dialog.
                    width: body.width
                    spacing: 14

                    RowLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        AppIcon { name: "move_to_inbox"; size: 26; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
                        TitleText {
                            objectName: "incoming-transfer-title"
                            Layout.fillWidth: true
                            text: dialog.st.isFolder ? L10n.incomingTransferTitleFolder : L10n.incomingTransferTitleFile
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                        }
                    }

                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        TitleText {
                            objectName: "incoming-transfer-sender"
                            width: Math.min(implicitWidth, body.width)
                            text: dialog.st.senderName
                            textFormat: Text.PlainText
                            font.pixelSize: AppTheme.textSubtitle
                            elide: Text.ElideMiddle
                            mayElide: true
                        }
                        Rectangle {
                            objectName: "incoming-transfer-trust-badge"
                            readonly property bool trusted: dialog.st.trustStatus === "known"
                            height: badgeText.implicitHeight + 6
                            width: badgeText.implicitWidth + 16
                            radius: height / 2
                            color: trusted ? AppTheme.alpha(AppTheme.success, 0.12) : AppTheme.secondaryContainer
                            CaptionText {
                                id: badgeText
                                anchors.centerIn: parent
                                font.weight: Font.DemiBold
                                color: parent.trusted ? AppTheme.success : AppTheme.textOnSecondaryContainer
                                text: dialog.st.trustStatus === "known" ? L10n.incomingTransferTrustKnown
                                    : dialog.st.trustStatus === "sameNameNew" ? L10n.incomingTransferTrustSameName
                                    : L10n.incomingTransferTrustNew
                            }
                        }
                    }

                    TintedBox {
                        Layout.fillWidth: true
                        padding: AppTheme.spacing(2.5)
                        spacing: AppTheme.spacing(2)

                        IncomingInfoRow {
                            objectName: "incoming-transfer-platform"
                            iconName: dialog.platformIcon(dialog.st.platform)
                            label: L10n.incomingTransferPlatform
                            value: dialog.st.platformLabel
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: AppTheme.outlineVariant }
                        IncomingInfoRow {
                            objectName: "incoming-transfer-name"
                            iconName: dialog.st.isFolder ? "folder" : "description"
                            label: dialog.st.isFolder ? L10n.incomingTransferFolder : L10n.incomingTransferFile
                            value: dialog.st.fileName
                        }
                        IncomingInfoRow {
                            objectName: "incoming-transfer-contents"
                            visible: dialog.st.isFolder
                            iconName: "list"
                            label: L10n.incomingTransferContents
                            value: L10n.fileAndSubfolderCount(dialog.st.fileCount, dialog.st.directoryCount)
                        }
                        IncomingInfoRow {
                            objectName: "incoming-transfer-size"
                            iconName: "data_usage"
                            label: L10n.incomingTransferSize
                            value: AppFormat.byteSize(dialog.st.sizeBytes)
                        }
                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: AppTheme.outlineVariant }
                        IncomingInfoRow {
                            objectName: "incoming-transfer-destination"
                            iconName: "save_alt"
                            label: L10n.incomingTransferSaveTo
                            value: dialog.st.destinationName !== "" ? dialog.st.destinationName : L10n.incomingTransferChooseLocation
                        }
                    }

                    ShellButton {
                        id: changeButton
                        objectName: "change-incoming-location"
                        // Tab follows the drawn order: Change, then Reject at the left, then Receive.
                        KeyNavigation.tab: rejectButton
                        KeyNavigation.backtab: acceptButton
                        kind: "text"
                        iconName: "folder_open"
                        text: L10n.incomingTransferChange
                        enabled: !dialog.busy
                        Layout.alignment: Qt.AlignRight
                        onClicked: dialog.st.changeLocation()
                    }

                    ColumnLayout {
                        visible: dialog.st.accepting
                        Layout.fillWidth: true
                        spacing: 6
                        ProgressBar {
                            objectName: "incoming-transfer-connecting-bar"
                            Accessible.name: L10n.incomingTransferEstablishing
                            Accessible.ignored: !dialog.st.accepting
                            Layout.fillWidth: true
                            indeterminate: true
                            implicitHeight: 4
                            palette.dark: AppTheme.primary
                        }
                        BodyText {
                            objectName: "incoming-transfer-connecting"
                            Layout.fillWidth: true
                            text: L10n.incomingTransferEstablishing
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }

                    BodyText {
                        objectName: "incoming-transfer-error"
                        visible: dialog.st.errorText !== ""
                        Layout.fillWidth: true
                        text: dialog.st.errorText
                        textFormat: Text.PlainText
                        color: AppTheme.error
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                        Accessible.ignored: !visible
                    }

                    Flow {
                        Layout.fillWidth: true
                        layoutDirection: Qt.RightToLeft
                        spacing: 10
                        ShellButton {
                            id: acceptButton
                            objectName: "accept-incoming-transfer"
                            KeyNavigation.tab: changeButton
                            KeyNavigation.backtab: rejectButton
                            kind: "filled"
                            iconName: "download"
                            text: L10n.incomingTransferReceive
                            enabled: !dialog.busy
                            onClicked: dialog.st.accept()
                        }
                        ShellButton {
                            id: rejectButton
                            objectName: "reject-incoming-transfer"
                            KeyNavigation.tab: acceptButton
                            KeyNavigation.backtab: changeButton
                            kind: "outlined"
                            iconName: "close"
                            text: dialog.st.rejecting ? L10n.incomingTransferRejecting : L10n.incomingTransferReject
                            enabled: !dialog.busy
                            onClicked: dialog.st.reject()
                        }
                    }
                }
            }

            // The progress view.
            Loader {
                active: dialog.st.showingProgress
                visible: active
                Layout.fillWidth: true
                sourceComponent: ColumnLayout {
                    objectName: "incoming-transfer-progress"
                    // The body's width, not the loader's: a loader in a layout takes its item's
                    // implicit width whenever that changes (a long name's), and the view would
                    // then grow past the dialog.
                    width: body.width
                    spacing: 12

                    RowLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        AppIcon { name: "downloading"; size: 26; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
                        TitleText {
                            objectName: "incoming-transfer-progress-title"
                            Layout.fillWidth: true
                            text: L10n.incomingTransferProgressTitle
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                        }
                    }
                    CaptionText {
                        objectName: "incoming-transfer-resumed"
                        visible: dialog.st.resumed
                        Layout.fillWidth: true
                        text: L10n.incomingTransferResumedFrom(dialog.st.senderName)
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                    }
                    MiddleCutText {
                        objectName: "incoming-transfer-progress-name"
                        Layout.fillWidth: true
                        wholeName: dialog.st.receivedName
                        color: AppTheme.textOnSurface
                    }
                    TransferProgressBlock {
                        Layout.fillWidth: true
                        namePrefix: "incoming-transfer"
                        barName: "incoming-transfer-progress-bar"
                        stageText: dialog.stageLabel(dialog.st.stage)
                        showPercent: dialog.st.stage === "transferring"
                        fraction: dialog.st.progress
                        percent: dialog.st.percent
                        indeterminate: dialog.st.stageActive && dialog.st.stage !== "transferring"
                        showBytes: dialog.st.totalBytes > 0
                        transferredBytes: dialog.st.transferredBytes
                        totalBytes: dialog.st.totalBytes

                        BodyText {
                            objectName: "incoming-transfer-stage-detail"
                            Layout.fillWidth: true
                            text: dialog.stageDetail(dialog.st.stage)
                            wrapMode: Text.Wrap
                        }
                    }
                    // What an interrupted receive keeps for a resume, where, and until when.
                    BodyText {
                        objectName: "incoming-transfer-partial-kept"
                        visible: dialog.st.keptPartialFolder !== ""
                        Layout.fillWidth: true
                        text: visible ? L10n.incomingTransferPartialKept(dialog.st.keptPartialFolder) : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                    }
                    // Where the content now lies: a person can go and find it there.
                    TintedBox {
                        visible: dialog.st.savedFolder !== ""
                        Layout.fillWidth: true
                        padding: AppTheme.spacing(2.5)
                        IncomingInfoRow {
                            objectName: "incoming-transfer-saved-in"
                            iconName: "folder"
                            label: L10n.incomingTransferSavedIn
                            value: dialog.st.savedFolder
                        }
                    }
                    MiddleCutText {
                        objectName: "incoming-transfer-current-file"
                        visible: dialog.st.isFolder && dialog.st.currentFile !== ""
                        Layout.fillWidth: true
                        wholeName: dialog.st.currentFile + "  " + dialog.st.completedFiles + "/" + dialog.st.totalFiles
                        font.pixelSize: AppTheme.textCaption
                    }
                    Rectangle {
                        visible: verifiedRow.visible || progressError.visible
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: AppTheme.outlineVariant
                    }
                    RowLayout {
                        id: verifiedRow
                        objectName: "incoming-transfer-verified"
                        visible: dialog.st.stage === "completed" && dialog.st.integrityVerified
                        spacing: 8
                        AppIcon { name: "verified"; size: 20; color: AppTheme.success }
                        BodyText {
                            objectName: "incoming-transfer-verified-text"
                            text: dialog.st.isFolder ? L10n.incomingTransferFolderVerified : L10n.incomingTransferVerified
                            color: AppTheme.success
                        }
                    }
                    BodyText {
                        id: progressError
                        objectName: "incoming-transfer-progress-error"
                        visible: text !== ""
                        Layout.fillWidth: true
                        text: dialog.st.errorText !== "" ? dialog.st.errorText : dialog.st.failureText
                        textFormat: Text.PlainText
                        color: AppTheme.error
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                        Accessible.ignored: !visible
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Item { Layout.fillWidth: true }
                        // Cancel Receiving while the receive runs, then Close in its place.
                        Loader {
                            sourceComponent: dialog.st.stageActive ? cancelButton : closeButton
                        }
                        Component {
                            id: cancelButton
                            ShellButton {
                                objectName: "cancel-incoming-transfer"
                                kind: "outlined"
                                iconName: "close"
                                text: dialog.st.cancelling ? L10n.incomingTransferCanceling : L10n.incomingTransferCancelReceiving
                                enabled: !dialog.st.cancelling
                                onClicked: dialog.st.cancelTransfer()
                            }
                        }
                        Component {
                            id: closeButton
                            ShellButton {
                                objectName: "close-incoming-transfer"
                                kind: "filled"
                                text: L10n.incomingTransferClose
                                onClicked: dialog.st.close()
                            }
                        }
                    }
                }
            }
        }
    }
}
