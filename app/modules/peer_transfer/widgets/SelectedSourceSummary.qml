import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.PeerTransfer

// The chosen content: its icon, name and details, the ZIP64 hint for a folder of more than 300
// files, the remove button and, for a folder of at most 100 files, its file list (collapsed
// until opened).
Rectangle {
    id: summary
    // The controller's selection.
    required property sendSource source
    property bool canSend: false
    property bool expanded: false
    signal removeRequested()
    // Another selection starts collapsed again.
    onSourceChanged: expanded = false

    readonly property bool isFolder: source.isFolder === true
    readonly property bool isArchive: !isFolder && source.mediaType === "application/zip"
    readonly property int fileCount: Number(source.fileCount)
    readonly property bool listable: isFolder && fileCount <= 100

    objectName: "selected-source-summary"
    implicitHeight: column.implicitHeight + 28
    radius: AppTheme.tileRadius
    color: AppTheme.alpha(AppTheme.primary, 0.05)
    border.width: 1
    border.color: AppTheme.alpha(AppTheme.primary, 0.14)

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: summary.width - 28
        spacing: AppTheme.spacing(2.5)

        RowLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(3)
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 42
                implicitHeight: 42
                radius: AppTheme.controlRadius
                color: AppTheme.primaryContainer
                AppIcon {
                    anchors.centerIn: parent
                    name: summary.isFolder ? "folder" : summary.isArchive ? "archive" : "description"
                    color: AppTheme.primary
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: AppTheme.spacing(0.75)
                MiddleCutText {
                    objectName: "selected-source-name"
                    Layout.fillWidth: true
                    wholeName: summary.source.displayName
                    color: AppTheme.textOnSurface
                    font.weight: Font.Bold
                }
                CaptionText {
                    objectName: "selected-source-detail"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: AppTheme.textLabel
                    textFormat: Text.PlainText
                    text: {
                        const size = AppFormat.byteSize(summary.source.sizeBytes);
                        if (summary.isFolder)
                            return L10n.peerTransferFolderDetail(size, L10n.fileAndSubfolderCount(summary.fileCount, Number(summary.source.directoryCount)));
                        return summary.isArchive ? L10n.peerTransferPackagedAsZip(size) : size;
                    }
                }
                CaptionText {
                    objectName: "zip64-hint"
                    Layout.fillWidth: true
                    visible: summary.isFolder && summary.fileCount > 300
                    text: L10n.peerTransferZip64Hint
                    color: AppTheme.primary
                    wrapMode: Text.Wrap
                    font.pixelSize: AppTheme.textLabel
                    textFormat: Text.PlainText
                }
            }
            ShellButton {
                objectName: "remove-selected-source"
                Layout.alignment: Qt.AlignTop
                kind: "text"
                iconName: "close"
                tooltip: L10n.peerTransferRemoveSource
                enabled: summary.canSend
                onClicked: summary.removeRequested()
            }
        }

        Rectangle {
            visible: summary.listable
            Layout.fillWidth: true
            implicitHeight: 1
            color: AppTheme.outlineVariant
        }

        AbstractButton {
            id: toggle
            objectName: "view-folder-contents"
            visible: summary.listable
            Layout.fillWidth: true
            implicitHeight: 36
            checkable: true
            checked: summary.expanded
            onToggled: summary.expanded = checked
            Accessible.role: Accessible.Button
            Accessible.name: L10n.peerTransferViewFolderContents
            FocusRing { target: toggle; cornerRadius: AppTheme.smallRadius }
            contentItem: RowLayout {
                spacing: AppTheme.spacing(1.5)
                BodyText {
                    Layout.fillWidth: true
                    text: L10n.peerTransferViewFolderContents
                    color: AppTheme.textOnSurface
                    font.pixelSize: AppTheme.textBodySmall
                    font.weight: Font.DemiBold
                    textFormat: Text.PlainText
                }
                AppIcon { name: toggle.checked ? "expand_less" : "expand_more"; size: 20; color: AppTheme.textOnSurfaceVariant }
            }
            background: Rectangle {
                radius: AppTheme.smallRadius
                color: toggle.hovered ? AppTheme.alpha(AppTheme.primary, 0.06) : "transparent"
                border.width: toggle.visualFocus ? 2 : 0
                border.color: AppTheme.primary
            }
        }

        CaptionText {
            objectName: "folder-empty"
            visible: summary.listable && summary.expanded && summary.fileCount === 0
            text: L10n.peerTransferFolderEmpty
            font.pixelSize: AppTheme.textLabel
            textFormat: Text.PlainText
        }

        ListView {
            id: fileList
            objectName: "folder-file-list"
            visible: summary.listable && summary.expanded && summary.fileCount > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(220, contentHeight)
            clip: true
            spacing: AppTheme.spacing(1.75)
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            model: visible ? summary.source.files : []
            ScrollBar.vertical: ScrollBar { visible: fileList.interactive; policy: ScrollBar.AlwaysOn }
            // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
            // qmllint disable unqualified
            delegate: RowLayout {
                id: fileRow
                required property var modelData
                width: fileList.width - (fileList.interactive ? 10 : 0)
                spacing: AppTheme.spacing(2)
                AppIcon { name: "description"; size: 16; color: AppTheme.textOnSurfaceVariant }
                BodyText {
                    Layout.fillWidth: true
                    text: fileRow.modelData.relativePath
                    color: AppTheme.textOnSurface
                    font.pixelSize: AppTheme.textLabel
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                CaptionText {
                    text: AppFormat.byteSize(fileRow.modelData.sizeBytes)
                    font.pixelSize: AppTheme.textCaption
                }
            }
            // qmllint enable unqualified
        }
    }
}
