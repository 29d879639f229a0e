import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.LanShare

// The setup of a link: a card for the content to share, a card for the address it is offered
// on, and a strip of what the link promises.
ColumnLayout {
    id: setup
    required property LanShareController controller
    readonly property bool enabledControls: controller.controlsEnabled

    spacing: AppTheme.spacing(5)

    GridLayout {
        readonly property bool sideBySide: setup.width >= 760
        Layout.fillWidth: true
        columns: sideBySide ? 2 : 1
        columnSpacing: AppTheme.spacing(5)
        rowSpacing: AppTheme.spacing(5)

        LanShareStepCard {
            objectName: "lan-share-step-content"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            icon: "upload_file"
            title: L10n.lanShareStepContentTitle
            subtitle: L10n.lanShareStepContentSubtitle

            Flow {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(2.5)
                ShellButton {
                    objectName: "lan-share-select-file"
                    kind: "outlined"
                    iconName: "insert_drive_file"
                    text: L10n.lanShareSelectFile
                    enabled: setup.enabledControls
                    onClicked: setup.controller.requestPickFile()
                }
                ShellButton {
                    objectName: "lan-share-select-folder"
                    kind: "outlined"
                    iconName: "folder"
                    text: L10n.lanShareSelectFolder
                    enabled: setup.enabledControls
                    onClicked: setup.controller.requestPickFolder()
                }
            }

            ShellProgressBar {
                objectName: "lan-share-picking"
                visible: setup.controller.isPicking
                indeterminate: true
                Layout.fillWidth: true
            }

            Rectangle {
                objectName: "lan-share-selected-source"
                visible: setup.controller.hasSelectedSource
                Layout.fillWidth: true
                implicitHeight: sourceRow.implicitHeight + 24
                radius: AppTheme.controlRadius
                color: AppTheme.pageBackground
                border.width: 1
                border.color: AppTheme.outlineVariant
                RowLayout {
                    id: sourceRow
                    anchors.fill: parent
                    anchors.margins: AppTheme.spacing(3)
                    spacing: AppTheme.spacing(3)
                    AppIcon {
                        name: setup.controller.selectedSourceIsFolder ? "folder_zip" : "insert_drive_file"
                        color: AppTheme.primary
                    }
                    ColumnLayout {
                        spacing: AppTheme.spacing(0.5)
                        Layout.fillWidth: true
                        MiddleCutText {
                            objectName: "lan-share-selected-name"
                            Layout.fillWidth: true
                            wholeName: setup.controller.selectedSourceName
                            color: AppTheme.textOnSurface
                            font.weight: Font.DemiBold
                        }
                        CaptionText {
                            objectName: "lan-share-selected-size"
                            Layout.fillWidth: true
                            text: setup.controller.selectedSourceIsFolder
                                  ? AppFormat.byteSize(setup.controller.selectedSourceSize) + " · "
                                    + L10n.lanShareFileCount(setup.controller.selectedSourceFileCount)
                                  : AppFormat.byteSize(setup.controller.selectedSourceSize)
                        }
                    }
                    ShellButton {
                        objectName: "lan-share-remove-source"
                        kind: "text"
                        iconName: "close"
                        tooltip: L10n.lanShareRemove
                        enabled: setup.enabledControls
                        onClicked: setup.controller.requestClearSelectedSource()
                    }
                }
            }

            ShellButton {
                objectName: "lan-share-start"
                Layout.fillWidth: true
                iconName: "qr_code_2"
                text: L10n.lanShareGenerateLink
                enabled: setup.enabledControls && !setup.controller.isLoadingAddresses
                         && setup.controller.hasSelectedSource && setup.controller.hasSelectedNetwork
                onClicked: setup.controller.requestStartShare()
            }

            CaptionText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: L10n.lanShareValidCaption
                wrapMode: Text.Wrap
            }
        }

        LanShareStepCard {
            objectName: "lan-share-step-network"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            icon: "lan"
            title: L10n.lanShareStepNetworkTitle
            subtitle: L10n.lanShareStepNetworkSubtitle

            headerAction: ShellButton {
                objectName: "lan-share-refresh-addresses"
                kind: "text"
                iconName: "refresh"
                tint: AppTheme.primary
                busy: setup.controller.isLoadingAddresses
                tooltip: L10n.lanShareRefreshAddresses
                enabled: setup.enabledControls && !setup.controller.isLoadingAddresses
                onClicked: setup.controller.requestRefreshNetworkAddresses()
            }

            CaptionText { text: L10n.lanShareNetworkLabel }
            ComboBox {
                id: addressChoice
                objectName: "lan-share-address"
                Accessible.name: L10n.lanShareNetworkLabel
                Layout.fillWidth: true
                enabled: setup.enabledControls
                model: setup.controller.networkAddresses
                FocusRing { target: addressChoice }
                // The chosen address when it is offered, else nothing.
                currentIndex: {
                    const list = setup.controller.networkAddresses;
                    for (let i = 0; i < list.length; ++i) {
                        if (list[i].address === setup.controller.selectedAddress)
                            return i;
                    }
                    return -1;
                }
                displayText: currentIndex >= 0 ? model[currentIndex].interfaceName + " · " + model[currentIndex].address : ""
                delegate: ItemDelegate {
                    id: addressItem
                    required property var modelData
                    required property int index
                    objectName: "lan-share-address-" + index
                    width: addressChoice.width // qmllint disable unqualified
                    contentItem: BodyText {
                        text: addressItem.modelData.interfaceName + " · " + addressItem.modelData.address
                        textFormat: Text.PlainText
                        color: AppTheme.textOnSurface
                        elide: Text.ElideRight
                    }
                }
                contentItem: BodyText {
                    leftPadding: AppTheme.spacing(3)
                    rightPadding: addressChoice.indicator.width + 8
                    text: addressChoice.displayText
                    textFormat: Text.PlainText
                    color: AppTheme.textOnSurface
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                onActivated: index => setup.controller.selectAddress(model[index].address)
            }

            RowLayout {
                objectName: "lan-share-address-hint"
                readonly property bool warn: setup.controller.hasSelectedNetwork && !setup.controller.selectedNetworkIsPrivate
                spacing: AppTheme.spacing(2)
                Layout.fillWidth: true
                AppIcon {
                    name: parent.warn ? "warning" : "check_circle"
                    size: 18
                    color: parent.warn ? AppTheme.warning : AppTheme.success
                    Layout.alignment: Qt.AlignTop
                }
                CaptionText {
                    objectName: "lan-share-address-hint-text"
                    Layout.fillWidth: true
                    text: parent.warn ? L10n.lanShareVpnWarning : L10n.lanShareSameNetworkHint
                    color: parent.warn ? AppTheme.warning : AppTheme.textOnSurfaceVariant
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    GridLayout {
        objectName: "lan-share-policy"
        readonly property bool inRow: width >= 620
        Layout.fillWidth: true
        columns: inRow ? 3 : 1
        columnSpacing: AppTheme.spacing(3.5)
        rowSpacing: AppTheme.spacing(2.5)

        Repeater {
            model: [
                { icon: "schedule", title: L10n.lanSharePolicyValidTitle, detail: L10n.lanSharePolicyValidDetail },
                { icon: "groups", title: L10n.lanSharePolicyDevicesTitle, detail: L10n.lanSharePolicyDevicesDetail },
                { icon: "desktop_windows", title: L10n.lanSharePolicyBackgroundTitle, detail: L10n.lanSharePolicyBackgroundDetail }
            ]
            delegate: RowLayout {
                id: policyItem
                required property var modelData
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: AppTheme.spacing(2.5)
                AppIcon { name: policyItem.modelData.icon; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: AppTheme.spacing(0.5)
                    Layout.fillWidth: true
                    BodyText {
                        Layout.fillWidth: true
                        text: policyItem.modelData.title
                        color: AppTheme.textOnSurface
                        font.weight: Font.Bold
                        wrapMode: Text.Wrap
                    }
                    CaptionText { Layout.fillWidth: true; text: policyItem.modelData.detail; wrapMode: Text.Wrap }
                }
            }
        }
    }
}
