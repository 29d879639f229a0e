import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.Shell
import Wendro.L10n
import Wendro.PeerTransfer

// Asks what to do with an interrupted send whose receiving device is back: delete it, deal with
// it later or resume it. Modal; neither a tap outside nor Escape closes it, only a button does.
ShellDialog {
    id: dialog
    title: L10n.resumableDialogTitle
    objectName: "resume-transfer-dialog"
    required property ResumableTransferPrompt prompt

    closePolicy: Popup.NoAutoClose
    // 440 for the content, never wider than the window allows.
    preferredWidth: 440 + leftPadding + rightPadding

    ColumnLayout {
        anchors.fill: parent
        spacing: AppTheme.spacing(4)

        RowLayout {
            spacing: AppTheme.spacing(2)
            AppIcon {
                name: "restore"
                color: AppTheme.primary
                size: 26
            }
            TitleText {
                objectName: "resume-transfer-title"
                text: L10n.resumableDialogTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        BodyText {
            objectName: "resume-transfer-peer"
            text: L10n.resumableDeviceReconnected(dialog.prompt.peerName)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AppTheme.textOnSurfaceVariant
            Layout.fillWidth: true
        }

        RowLayout {
            spacing: AppTheme.spacing(3)
            Layout.fillWidth: true
            AppIcon {
                objectName: "resume-transfer-kind-icon"
                name: dialog.prompt.isFolder ? "folder" : "insert_drive_file"
                color: AppTheme.primary
                size: 30
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: AppTheme.spacing(1)
                Layout.fillWidth: true
                MiddleCutText {
                    objectName: "resume-transfer-file-name"
                    wholeName: dialog.prompt.fileName
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                CaptionText {
                    objectName: "resume-transfer-summary"
                    text: (dialog.prompt.isFolder ? L10n.resumableKindFolder : L10n.resumableKindFile)
                          + " · " + AppFormat.byteSize(dialog.prompt.sizeBytes)
                    textFormat: Text.PlainText
                    color: AppTheme.textOnSurfaceVariant
                    Layout.fillWidth: true
                }
            }
        }

        ProgressBar {
            objectName: "resume-transfer-progress"
            visible: dialog.prompt.hasProgress
            from: 0
            to: 1
            value: dialog.prompt.progress
            Layout.fillWidth: true
        }
        CaptionText {
            objectName: "resume-transfer-sent"
            visible: dialog.prompt.hasProgress
            text: L10n.resumableSentLine(AppFormat.byteSize(dialog.prompt.transferredBytes))
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AppTheme.textOnSurfaceVariant
            Layout.fillWidth: true
        }

        CaptionText {
            objectName: "resume-transfer-retention"
            text: L10n.resumableRetentionNote
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: AppTheme.textOnSurfaceVariant
            Layout.fillWidth: true
        }

        Flow {
            spacing: AppTheme.spacing(2)
            layoutDirection: Qt.RightToLeft
            Layout.fillWidth: true
            // Right to left: the last action stands first. Tab follows the drawn order, from the left.
            ShellButton {
                id: continueButton
                objectName: "resume-transfer-continue"
                KeyNavigation.tab: deleteButton
                KeyNavigation.backtab: laterButton
                kind: "filled"
                iconName: "play_arrow"
                text: L10n.resumableResumeSending
                onClicked: dialog.prompt.decide(ResumableTransferPrompt.ContinueTransfer)
            }
            ShellButton {
                id: laterButton
                objectName: "resume-transfer-later"
                KeyNavigation.tab: continueButton
                KeyNavigation.backtab: deleteButton
                kind: "text"
                text: L10n.resumableLater
                onClicked: dialog.prompt.decide(ResumableTransferPrompt.Later)
            }
            ShellButton {
                id: deleteButton
                objectName: "resume-transfer-delete"
                KeyNavigation.tab: laterButton
                KeyNavigation.backtab: continueButton
                kind: "text"
                tint: AppTheme.error
                text: L10n.resumableDelete
                onClicked: dialog.prompt.decide(ResumableTransferPrompt.Delete)
            }
        }
    }
}
