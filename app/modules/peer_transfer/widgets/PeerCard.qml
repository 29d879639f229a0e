import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// One nearby device: platform tile with a status dot, name, platform label and status badge.
// Enabled only while content is chosen, sending is allowed and the device is ready.
AbstractButton {
    id: card
    required property string deviceId
    required property string displayName
    required property string platform
    required property bool ready
    required property string trustStatus
    property bool hasSelection: false
    property bool canSend: false
    signal selected()

    readonly property string statusLabel: !ready ? L10n.peerTransferPeerBusy
                                          : trustStatus === "sameNameNew" ? L10n.peerTransferPeerSameName
                                          : trustStatus === "newDevice" ? L10n.peerTransferPeerNew
                                          : L10n.peerTransferPeerReady
    readonly property color statusTint: !ready ? AppTheme.textOnSurfaceVariant
                                        : trustStatus === "sameNameNew" ? AppTheme.error
                                        : trustStatus === "newDevice" ? AppTheme.warning
                                        : AppTheme.success

    // A card narrower than this gives the name the whole row: the badge goes under it, after
    // the platform, so that a long name keeps room for both its ends.
    readonly property bool badgeBelow: width < 380

    objectName: "nearby-peer-" + deviceId
    enabled: hasSelection && canSend && ready
    hoverEnabled: enabled
    implicitHeight: Math.max(92, row.implicitHeight + 24)
    Accessible.role: Accessible.Button
    Accessible.name: L10n.peerTransferPeerAnnouncement(displayName, statusLabel)
    Accessible.description: enabled ? L10n.peerTransferPeerHint : ""
    onClicked: selected()
    FocusRing { target: card; inset: true; cornerRadius: AppTheme.panelRadius }

    background: Rectangle {
        radius: AppTheme.panelRadius
        color: card.enabled ? (card.hovered ? AppTheme.alpha(AppTheme.primary, 0.1) : AppTheme.alpha(AppTheme.primary, 0.06))
                            : AppTheme.surface
        border.width: card.visualFocus ? 2 : 1
        border.color: card.enabled ? AppTheme.alpha(AppTheme.primary, card.visualFocus ? 1 : 0.5) : AppTheme.outlineVariant
    }
    contentItem: Item { // qmllint disable deferred-property-id
        RowLayout {
            id: row
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: AppTheme.spacing(3.5)
            anchors.rightMargin: AppTheme.spacing(3.5)
            spacing: AppTheme.spacing(3)
            Rectangle {
                implicitWidth: 46
                implicitHeight: 46
                radius: 13
                color: card.ready ? AppTheme.primaryContainer : AppTheme.pageBackground
                AppIcon {
                    anchors.centerIn: parent
                    size: 24
                    name: card.platform === "android" ? "android"
                        : card.platform === "ios" ? "phone_iphone"
                        : card.platform === "macos" ? "laptop_mac"
                        : "desktop_windows"
                    color: card.ready ? AppTheme.primary : AppTheme.textOnSurfaceVariant
                }
                Rectangle {
                    x: parent.width - width + 2
                    y: parent.height - height + 2
                    width: 12
                    height: 12
                    radius: AppTheme.badgeRadius
                    color: card.ready ? AppTheme.secondary : AppTheme.outline
                    border.width: 2
                    border.color: AppTheme.surface
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(0.75)
                // Cut in the middle: names that share their beginning keep the end that tells
                // them apart.
                MiddleCutText {
                    objectName: "nearby-peer-name"
                    Layout.fillWidth: true
                    wholeName: card.displayName
                    maximumLineCount: 1
                    font.pixelSize: AppTheme.textBody
                    font.weight: Font.Bold
                    // Greyed on a card that cannot be chosen now.
                    color: card.enabled ? AppTheme.textOnSurface : AppTheme.textOnSurfaceVariant
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(2)
                    CaptionText {
                        Layout.fillWidth: !card.badgeBelow
                        text: card.platform === "android" ? L10n.peerTransferPlatformAndroid
                            : card.platform === "ios" ? L10n.peerTransferPlatformIos
                            : card.platform === "macos" ? L10n.peerTransferPlatformMacos
                            : card.platform === "windows" ? L10n.peerTransferPlatformWindows
                            : L10n.peerTransferPlatformLinux
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                    Loader {
                        active: card.badgeBelow
                        visible: active
                        sourceComponent: statusBadge
                    }
                    Item { Layout.fillWidth: card.badgeBelow }
                }
            }
            Loader {
                active: !card.badgeBelow
                visible: active
                sourceComponent: statusBadge
            }
        }
    }
    // Qt 6.4's qmllint cannot see this file's ids from inside a component; they resolve at run time.
    // qmllint disable unqualified
    Component {
        id: statusBadge
        Rectangle {
            objectName: "nearby-peer-status"
            readonly property string label: card.statusLabel
            implicitWidth: Math.max(48, badgeText.implicitWidth + 18)
            implicitHeight: 24
            radius: AppTheme.controlRadius
            // The state's own container colour, on which its text reads at 4.5:1 or better.
            color: !card.ready ? AppTheme.neutralContainer
                               : card.trustStatus === "sameNameNew" ? AppTheme.errorContainer
                               : card.trustStatus === "newDevice" ? AppTheme.warningContainer : AppTheme.successContainer
            CaptionText {
                id: badgeText
                anchors.centerIn: parent
                text: card.statusLabel
                color: card.statusTint
                font.weight: Font.Bold
                font.pixelSize: AppTheme.textCaptionSmall
            }
        }
    }
    // qmllint enable unqualified
}
