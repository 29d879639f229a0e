import QtQuick
import QtQuick.Layouts
import Wendro.Shell
import Wendro.Network

// The overall status: a spinner while checking, else the tone's icon, then the title in bold
// over the detail, on the tone's tint.
Rectangle {
    id: banner
    property string tone: "checking"
    property string title
    property string detail
    // Whether discovery has found a device: a ready tone without one is drawn as still
    // searching, not as success.
    property bool found: true
    readonly property string look: tone === "ready" && !found ? "searching" : tone

    implicitHeight: row.implicitHeight + 36
    radius: AppTheme.cardRadius
    color: NetworkColors.tint(look)
    border.width: 1
    border.color: AppTheme.alpha(NetworkColors.accent(look), 0.25)

    // Announced when it changes.
    Accessible.role: Accessible.StatusBar
    Accessible.name: title
    Accessible.description: detail

    RowLayout {
        id: row
        x: 20
        y: 18
        width: banner.width - 40
        spacing: AppTheme.spacing(3.5)

        Item {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 28
            implicitHeight: 28
            Spinner {
                objectName: "network-status-spinner"
                anchors.centerIn: parent
                visible: banner.tone === "checking"
                size: 26
            }
            AppIcon {
                objectName: "network-status-icon"
                anchors.centerIn: parent
                visible: banner.tone !== "checking"
                size: 26
                color: NetworkColors.accent(banner.look)
                name: banner.look === "ready" ? "check_circle" : banner.look === "searching" ? "search"
                    : banner.look === "warning" ? "warning" : "error"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1)
            TitleText {
                objectName: "network-status-title"
                Layout.fillWidth: true
                text: banner.title
                color: AppTheme.textOnSurface
                font.pixelSize: AppTheme.textTitleSmall
                wrapMode: Text.Wrap
            }
            BodyText {
                objectName: "network-status-detail"
                Layout.fillWidth: true
                text: banner.detail
                font.pixelSize: AppTheme.textBodySmall
                lineHeight: 1.25
                wrapMode: Text.Wrap
            }
        }
    }
}
