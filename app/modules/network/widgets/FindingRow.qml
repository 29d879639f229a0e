import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// One finding: the icon of its kind, the title in bold with the kind's badge, and the detail.
RowLayout {
    id: row
    required property string kind
    required property string title
    required property string detail

    spacing: AppTheme.spacing(3)

    TextMetrics {
        id: titleMetrics
        font: titleText.font
        text: row.title
    }

    AppIcon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: AppTheme.spacing(0.25)
        size: 22
        name: row.kind === "resolved" ? "check_circle" : row.kind === "possible" ? "help_outline" : "error"
        color: NetworkColors.accent(row.kind)
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: AppTheme.spacing(1)
        Flow {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(2)
            BodyText {
                id: titleText
                objectName: "network-finding-title"
                width: Math.min(titleMetrics.advanceWidth + 1, parent.width)
                text: row.title
                color: AppTheme.textOnSurface
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            ToneBadge {
                objectName: "network-finding-badge"
                role: row.kind
                text: row.kind === "resolved" ? L10n.networkKindResolved
                                              : row.kind === "possible" ? L10n.networkKindPossible : L10n.networkKindConfirmed
            }
        }
        BodyText {
            objectName: "network-finding-detail"
            Layout.fillWidth: true
            text: row.detail
            font.pixelSize: AppTheme.textBodySmall
            lineHeight: 1.25
            wrapMode: Text.Wrap
        }
    }
}
