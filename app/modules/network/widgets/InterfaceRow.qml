import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Network

// One interface: the icon of its kind, its name, its kind and addresses, and at most one badge.
// The active row (the one the dropdown's value stands for) is tinted.
Rectangle {
    id: row
    required property string name
    required property string kind
    required property string details
    required property bool active
    required property string badge

    objectName: "network-interface-row-" + name
    implicitHeight: layout.implicitHeight + 20
    radius: AppTheme.controlRadius
    color: active ? AppTheme.primaryContainer : "transparent"

    readonly property string kindIcon: {
        switch (kind) {
        case "wifi": return "wifi";
        case "ethernet": return "settings_ethernet";
        case "vpn": return "vpn_lock";
        case "virtual": return "device_hub";
        case "mobile": return "signal_cellular_alt";
        }
        return "lan";
    }

    RowLayout {
        id: layout
        x: 12
        y: 10
        width: row.width - 24
        spacing: AppTheme.spacing(3)

        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: AppTheme.fieldRadius
            color: row.active ? AppTheme.surface : AppTheme.pageBackground
            AppIcon {
                anchors.centerIn: parent
                name: row.kindIcon
                size: 20
                color: row.active ? AppTheme.primary : AppTheme.textOnSurfaceVariant
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(0.5)
            BodyText {
                objectName: "network-interface-name"
                Layout.fillWidth: true
                text: row.name
                color: AppTheme.textOnSurface
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                mayElide: true
                maximumLineCount: 1
            }
            CaptionText {
                objectName: "network-interface-details"
                Layout.fillWidth: true
                text: row.details
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        ToneBadge {
            objectName: "network-interface-badge"
            visible: row.badge !== ""
            role: row.badge === "review" ? "warning" : "ready"
            text: row.badge === "review" ? L10n.networkBadgeNeedsReview
                                         : row.badge === "auto" ? L10n.networkBadgeAuto : L10n.networkBadgeCurrent
        }
    }
}
