import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.LanShare

// The running link: its QR code and countdown, its address and details with Copy Link and Stop
// Sharing, every device's download and what the link does not guarantee.
ColumnLayout {
    id: panel
    required property LanShareController controller
    readonly property bool stopping: controller.isStopping
    readonly property string remainingText: LanSharePageFormat.formatDuration(controller.remainingSeconds)
    readonly property color green: AppTheme.success
    readonly property color amber: AppTheme.warning

    function statusLabel(status) {
        switch (status) {
        case "downloading": return L10n.lanShareChipDownloading;
        case "partial": return L10n.lanShareChipPartial;
        case "interrupted": return L10n.lanShareChipInterrupted;
        case "completed": return L10n.lanShareChipCompleted;
        default: return L10n.lanShareChipStopped;
        }
    }
    function statusColour(status) {
        switch (status) {
        case "downloading": return AppTheme.primary;
        case "partial":
        case "interrupted": return AppTheme.warning;
        case "completed": return panel.green;
        default: return AppTheme.textOnSurfaceVariant;
        }
    }
    function browserName(userAgent) {
        const name = LanSharePageFormat.browserName(userAgent);
        return name !== "" ? name : L10n.lanShareBrowser;
    }

    // One row of the details card: icon, label and the right-aligned value.
    component DetailRow: RowLayout {
        id: detailRow
        required property string name
        required property string icon
        required property string label
        required property string value
        Layout.fillWidth: true
        spacing: AppTheme.spacing(2.5)
        AppIcon { name: detailRow.icon; size: 20; color: AppTheme.textOnSurfaceVariant }
        BodyText { text: detailRow.label }
        BodyText {
            objectName: "lan-share-detail-" + detailRow.name
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: detailRow.value
            textFormat: Text.PlainText
            color: AppTheme.textOnSurface
            font.weight: Font.DemiBold
            elide: Text.ElideMiddle
            mayElide: true
        }
    }

    spacing: AppTheme.spacing(5)

    GridLayout {
        id: cards
        readonly property bool sideBySide: panel.width >= 760
        Layout.fillWidth: true
        columns: sideBySide ? 2 : 1
        columnSpacing: AppTheme.spacing(5)
        rowSpacing: AppTheme.spacing(5)

        ShellCard {
            id: beacon
            objectName: "lan-share-beacon"
            Layout.row: cards.sideBySide ? 0 : 1
            Layout.column: 0
            Layout.fillWidth: true
            Layout.preferredWidth: 4
            Layout.alignment: Qt.AlignTop
            implicitHeight: beaconColumn.implicitHeight + 2 * padding

            ColumnLayout {
                id: beaconColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: beacon.padding
                spacing: AppTheme.spacing(3.5)

                RowLayout {
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(2)
                    Rectangle {
                        implicitWidth: 8
                        implicitHeight: 8
                        radius: 4
                        color: panel.stopping ? panel.amber : panel.green
                    }
                    BodyText {
                        objectName: "lan-share-link-status"
                        Layout.fillWidth: true
                        text: panel.stopping ? L10n.lanShareStopping : L10n.lanShareLinkActive
                        color: panel.stopping ? panel.amber : panel.green
                        font.weight: Font.Bold
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    TabularText {
                        objectName: "lan-share-countdown"
                        text: panel.remainingText
                        color: AppTheme.textOnSurface
                        weight: Font.Bold
                    }
                }

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 214
                    implicitHeight: 214
                    radius: AppTheme.panelRadius
                    color: "white"
                    border.width: 1
                    border.color: AppTheme.outlineVariant
                    QrCodeItem {
                        objectName: "lan-share-qr"
                        anchors.centerIn: parent
                        width: 190
                        height: 190
                        text: panel.controller.shareUrl
                        Accessible.role: Accessible.Graphic
                        Accessible.name: L10n.lanShareQrLabel
                    }
                }

                CaptionText {
                    objectName: "lan-share-local-network"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: L10n.lanShareLocalNetwork(panel.controller.shareHost)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(2.5)
                    AppIcon { name: "language"; size: 20; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        spacing: AppTheme.spacing(0.5)
                        Layout.fillWidth: true
                        BodyText { Layout.fillWidth: true; text: L10n.lanShareScanTitle; color: AppTheme.textOnSurface; wrapMode: Text.Wrap }
                        CaptionText { Layout.fillWidth: true; text: L10n.lanShareScanDetail; wrapMode: Text.Wrap }
                    }
                }
            }
        }

        ShellCard {
            id: details
            objectName: "lan-share-details"
            Layout.row: 0
            Layout.column: cards.sideBySide ? 1 : 0
            Layout.fillWidth: true
            Layout.preferredWidth: 6
            Layout.alignment: Qt.AlignTop
            implicitHeight: detailColumn.implicitHeight + 2 * padding

            ColumnLayout {
                id: detailColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: details.padding
                spacing: AppTheme.spacing(3.5)

                TitleText { text: L10n.lanShareAddressTitle }
                TextEdit {
                    objectName: "lan-share-url"
                    Layout.fillWidth: true
                    text: panel.controller.shareUrl
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: AppTheme.primary
                    font.pixelSize: AppTheme.textBody
                    font.weight: Font.DemiBold
                }

                // Three fixed rows: a repeated model rebuilt every second with the countdown
                // would recreate its rows inside the running layout.
                DetailRow {
                    name: "file"
                    icon: "insert_drive_file"
                    label: L10n.lanShareDetailFile
                    value: panel.controller.sessionFileName
                }
                DetailRow {
                    name: "size"
                    icon: "data_usage"
                    label: L10n.lanShareDetailSize
                    value: AppFormat.byteSize(panel.controller.sessionSizeBytes)
                }
                DetailRow {
                    name: "remaining"
                    icon: "schedule"
                    label: L10n.lanShareDetailRemaining
                    value: panel.remainingText
                }

                GridLayout {
                    readonly property bool inRow: width >= 430
                    Layout.fillWidth: true
                    columns: inRow ? 2 : 1
                    columnSpacing: AppTheme.spacing(3)
                    rowSpacing: AppTheme.spacing(2.5)
                    ShellButton {
                        objectName: "lan-share-copy-link"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        kind: "outlined"
                        iconName: "content_copy"
                        text: L10n.lanShareCopyLink
                        enabled: !panel.stopping
                        onClicked: panel.controller.requestCopyShareUrl()
                    }
                    ShellButton {
                        objectName: "lan-share-stop"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: panel.stopping ? "" : "stop_circle"
                        text: panel.stopping ? L10n.lanShareStopping : L10n.lanShareStopSharing
                        enabled: !panel.stopping
                        onClicked: panel.controller.requestStopShare()
                        BusyIndicator {
                            visible: panel.stopping
                            running: visible
                            width: 20
                            height: 20
                            anchors.left: parent.left
                            anchors.leftMargin: AppTheme.spacing(3.5)
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }

    ShellCard {
        id: queue
        objectName: "lan-share-downloads"
        visible: panel.controller.downloads.length > 0
        Layout.fillWidth: true
        implicitHeight: queueColumn.implicitHeight + 2 * padding

        ColumnLayout {
            id: queueColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: queue.padding
            spacing: AppTheme.spacing(2.5)

            RowLayout {
                Layout.fillWidth: true
                TitleText { Layout.fillWidth: true; text: L10n.lanShareDownloadProgress; elide: Text.ElideRight }
                PillCaption {
                    objectName: "lan-share-download-count"
                    icon: "devices"
                    text: L10n.lanShareDeviceCount(panel.controller.downloads.length)
                }
            }

            // Counted, not the list itself: every snapshot replaces the list, and its entries
            // must be updated in place rather than recreated inside the running layout.
            Repeater {
                model: panel.controller.downloads.length
                delegate: ColumnLayout {
                    id: entry
                    required property int index
                    // qmllint disable unqualified
                    readonly property var record: panel.controller.downloads[index] ?? ({})
                    readonly property real fraction: record.totalBytes > 0
                        ? Math.max(0, Math.min(1, record.transferredBytes / record.totalBytes))
                        : (record.status === "completed" ? 1 : 0)
                    objectName: "lan-share-download-" + index
                    Layout.fillWidth: true
                    spacing: AppTheme.spacing(1.5)

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: AppTheme.spacing(2.5)
                        AppIcon { name: "public"; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
                        ColumnLayout {
                            spacing: AppTheme.spacing(0.5)
                            Layout.fillWidth: true
                            BodyText {
                                objectName: "lan-share-download-title"
                                Layout.fillWidth: true
                                // qmllint disable unqualified
                                text: panel.browserName(entry.record.userAgent) + " · " + entry.record.clientAddress
                                textFormat: Text.PlainText
                                color: AppTheme.textOnSurface
                                font.weight: Font.Bold
                                elide: Text.ElideRight
                                mayElide: true
                            }
                            CaptionText {
                                objectName: "lan-share-download-message"
                                Layout.fillWidth: true
                                text: entry.record.message !== "" ? entry.record.message : panel.statusLabel(entry.record.status)
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                            }
                        }
                        PillCaption {
                            objectName: "lan-share-download-status"
                            icon: entry.record.status === "completed" ? "check" : "download"
                            // qmllint disable unqualified
                            text: panel.statusLabel(entry.record.status)
                            accent: panel.statusColour(entry.record.status)
                            tint: AppTheme.alpha(accent, 0.12)
                        }
                    }
                    ShellProgressBar {
                        objectName: "lan-share-download-progress"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: entry.fraction
                    }
                    CaptionText {
                        objectName: "lan-share-download-bytes"
                        Layout.alignment: Qt.AlignRight
                        text: AppFormat.byteSize(entry.record.transferredBytes) + " / " + AppFormat.byteSize(entry.record.totalBytes)
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "lan-share-security"
        Layout.fillWidth: true
        implicitHeight: securityRow.implicitHeight + 28
        radius: AppTheme.controlRadius
        color: AppTheme.alpha(AppTheme.primary, 0.06)
        RowLayout {
            id: securityRow
            anchors.fill: parent
            anchors.margins: AppTheme.spacing(3.5)
            spacing: AppTheme.spacing(2.5)
            AppIcon { name: "shield"; color: AppTheme.primary; Layout.alignment: Qt.AlignTop }
            CaptionText {
                Layout.fillWidth: true
                text: L10n.lanShareSecurityNotice
                wrapMode: Text.Wrap
                lineHeight: 1.3
            }
        }
    }
}
