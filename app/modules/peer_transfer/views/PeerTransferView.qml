import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The device-transfer page: choose content, see this device and the nearby ones, switch
// receiving, and tap a device to send. It keeps no transfer state: everything it shows is the
// application-wide controller's.
AdaptiveAppShell {
    id: page
    required property PeerTransferController controller

    // The window, not the area beside the navigation, decides: both sizes must hold.
    readonly property bool wideLayout: width >= 760 && height >= 500
    readonly property bool sendingAllowed: !controller.isTransferActive && controller.stage !== "selecting"
    readonly property bool contentSelected: controller.selectedSource.present
    readonly property bool cancelledByPeer: controller.failure.present && controller.failure.code === "peer_cancelled"
    readonly property bool discoverable: controller.presenceActive && controller.receiveEnabled
    readonly property bool canEditName: controller.canUpdateDeviceAlias && controller.deviceName !== ""
    // Send dialogs opened from this page that are still open.
    property int openSendDialogs: 0
    // "Delivered intact" tells of this page's own send while it is in sight: its content still
    // selected or its finished dialog open. A receive, or a send whose dialog closed after its
    // content was let go, leaves the chip to say what can be done now.
    readonly property string chipStage: controller.stage === "completed"
                                        && !(controller.stageIsOwnSend && (contentSelected || openSendDialogs > 0))
                                        ? "idle" : controller.stage

    currentRoute: AppRoutes.name(AppRoutes.PeerTransfer)
    title: L10n.peerTransferTitle
    scrollable: !wideLayout

    // Opens the outgoing transfer dialog for a tapped device, while content is selected and no
    // transfer is active.
    function showOutgoingTransferDialog(deviceId: string, displayName: string, platform: string) {
        const source = controller.selectedSource;
        if (!source.present || controller.isTransferActive)
            return null;
        const dialog = outgoingDialog.createObject(page, {
            parent: page, controller: page.controller, peerId: deviceId, peerName: displayName, peerPlatform: platform, source: source
        });
        page.openSendDialogs += 1;
        dialog.closed.connect(() => {
            // The page may be gone first, when the window closes.
            if (page)
                page.openSendDialogs -= 1;
        });
        dialog.open();
        return dialog;
    }

    function _editDeviceAlias() {
        if (!controller.canUpdateDeviceAlias || controller.deviceName === "")
            return null;
        const dialog = aliasDialog.createObject(page, {
            parent: page, controller: page.controller, currentName: controller.deviceName, canRestoreSystemName: controller.aliasIsCustom
        });
        dialog.finished.connect(result => {
            if (typeof result === "string")
                page.controller.requestUpdateDeviceAlias(result);
        });
        dialog.open();
        return dialog;
    }

    Component {
        id: outgoingDialog
        OutgoingTransferDialog {}
    }
    Component {
        id: aliasDialog
        DeviceAliasDialog {}
    }

    actions: [
        ShellButton {
            objectName: "edit-device-alias"
            visible: !page.wideLayout
            kind: "text"
            iconName: "edit"
            tint: AppTheme.textOnSurface
            busy: page.controller.updatingDeviceAlias
            enabled: page.canEditName
            tooltip: page.controller.updatingDeviceAlias ? L10n.peerTransferDeviceNameUpdating
                     : page.controller.canUpdateDeviceAlias ? L10n.peerTransferEditDeviceNameTooltip(page.controller.deviceName)
                     : L10n.peerTransferDeviceNameLocked
            onClicked: page._editDeviceAlias()
        }
    ]

    Loader {
        id: body
        objectName: "peer-transfer-body"
        width: parent ? parent.width : 0
        height: page.wideLayout && parent ? parent.height : body.implicitHeight
        sourceComponent: page.wideLayout ? wideBody : narrowBody
    }

    // Qt 6.4's qmllint cannot see this file's ids from inside a component; they resolve at run time.
    // qmllint disable unqualified
    Component {
        id: nearbyCard
        CardFrame {
            id: nearbyFrame
            objectName: "nearby-devices"
            title: L10n.peerTransferNearbyTitle
            // With content chosen and devices listed, none of which takes it now, the header
            // does not ask for a tap that cannot start anything.
            subtitle: !page.contentSelected ? L10n.peerTransferNearbySubtitleNoContent
                    : page.controller.peers.count > 0 && page.controller.peers.readyCount === 0
                      ? L10n.peerTransferNearbySubtitleNoneReady : L10n.peerTransferNearbySubtitleReady
            compact: !page.wideLayout
            fill: page.wideLayout
            headerControls: [
                CaptionText {
                    id: deviceCount
                    objectName: "nearby-device-count"
                    verticalAlignment: Text.AlignVCenter
                    text: L10n.peerTransferDeviceCount(page.controller.peers.count)
                    font.weight: Font.DemiBold
                },
                ShellButton {
                    objectName: "open-device-groups"
                    kind: "text"
                    collapsed: deviceCount.implicitWidth + AppTheme.spacing(2) + fullWidth > nearbyFrame.controlsRoom
                    iconName: "device_hub"
                    text: L10n.peerTransferDeviceGroups
                    onClicked: AppNavigator.to(AppRoutes.DeviceGroups)
                }
            ]
            BodyText {
                objectName: "discovery-failure"
                Layout.fillWidth: true
                visible: page.controller.discoveryFailure.present
                text: page.controller.discoveryFailure.message
                color: AppTheme.error
                font.pixelSize: AppTheme.textBodySmall
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            NearbyDeviceList {
                Layout.fillWidth: true
                Layout.preferredHeight: implicitHeight
                peers: page.controller.peers
                hasSelection: page.contentSelected
                canSend: page.sendingAllowed
                onPeerSelected: (deviceId, displayName, platform) => page.showOutgoingTransferDialog(deviceId, displayName, platform)
            }
        }
    }

    Component {
        id: contentCard
        ContentCard {
            controller: page.controller
            selectedSource: page.controller.selectedSource
            failure: page.controller.failure
            canSend: page.sendingAllowed
            compact: !page.wideLayout
        }
    }

    Component {
        id: wideBody
        ColumnLayout {
            objectName: "peer-transfer-workspace"
            spacing: AppTheme.spacing(3)
            // The heading with the status chip 16 pixels to its right; the chip goes below,
            // 8 pixels lower, when the row is too narrow.
            Item {
                id: headingRow
                readonly property bool wraps: heading.implicitWidth + 16 + chip.implicitWidth > width
                Layout.fillWidth: true
                implicitHeight: wraps ? heading.implicitHeight + 8 + chip.implicitHeight
                                      : Math.max(heading.implicitHeight, chip.implicitHeight)
                HeadlineText {
                    id: heading
                    objectName: "peer-transfer-heading"
                    width: Math.min(implicitWidth, headingRow.width)
                    text: L10n.peerTransferTitle
                    font.pixelSize: AppTheme.textDisplay
                    elide: Text.ElideRight
                }
                TransferStatusChip {
                    id: chip
                    x: headingRow.wraps ? 0 : heading.implicitWidth + 16
                    y: headingRow.wraps ? heading.implicitHeight + 8 : (headingRow.height - height) / 2
                    stage: page.chipStage
                    hasContent: page.contentSelected
                    peerCount: page.controller.peers.count
                    cancelledByPeer: page.cancelledByPeer
                    failureCode: page.controller.failure.present ? page.controller.failure.code : ""
                }
            }
            BodyText {
                Layout.fillWidth: true
                text: L10n.peerTransferIntroduction
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: AppTheme.spacing(2)
                spacing: AppTheme.spacing(4)
                WorkspaceScrollView {
                    id: leftColumn
                    objectName: "send-content-scroll"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    contentHeight: leftStack.implicitHeight
                    ColumnLayout {
                        id: leftStack
                        width: leftColumn.availableWidth
                        spacing: AppTheme.spacing(3)
                        Loader {
                            Layout.fillWidth: true
                            sourceComponent: contentCard
                        }
                        LocalDeviceIdentity {
                            Layout.fillWidth: true
                            controller: page.controller
                            discoverable: page.discoverable
                            onEditRequested: page._editDeviceAlias()
                        }
                        ReceiveControl {
                            Layout.fillWidth: true
                            controller: page.controller
                        }
                    }
                }
                Loader {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    sourceComponent: nearbyCard
                }
            }
        }
    }

    Component {
        id: narrowBody
        ColumnLayout {
            objectName: "peer-transfer-column"
            spacing: AppTheme.spacing(3)
            HeadlineText {
                objectName: "peer-transfer-heading"
                Layout.fillWidth: true
                text: L10n.peerTransferTitle
                font.pixelSize: AppTheme.textHeadline
                wrapMode: Text.Wrap
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: contentCard
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: nearbyCard
            }
            ReceiveControl {
                Layout.fillWidth: true
                controller: page.controller
            }
        }
    }
    // qmllint enable unqualified
}
