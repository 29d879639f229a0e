import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// Shown in place of the Quick Text panel while no device-transfer controller is registered.
ShellCard {
    implicitHeight: row.implicitHeight + 2 * padding

    GridLayout {
        id: row
        x: parent.padding
        y: parent.padding
        width: parent.width - 2 * parent.padding
        columns: width >= 560 ? 3 : 2
        columnSpacing: AppTheme.spacing(4)
        rowSpacing: AppTheme.spacing(3.5)

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 44
            implicitHeight: 44
            radius: AppTheme.controlRadius
            color: AppTheme.primaryContainer
            AppIcon { anchors.centerIn: parent; name: "text_fields"; color: AppTheme.primary }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1)
            TitleText {
                text: L10n.homeQuickTextTitle
                font.pixelSize: AppTheme.textTitleSmall
            }
            BodyText {
                Layout.fillWidth: true
                text: L10n.homeQuickTextUnavailable
                font.pixelSize: AppTheme.textBodySmall
                wrapMode: Text.Wrap
            }
        }
        ShellButton {
            objectName: "homeOpenDeviceTransfer"
            Layout.columnSpan: row.columns === 3 ? 1 : 2
            Layout.alignment: row.columns === 3 ? Qt.AlignVCenter : Qt.AlignLeft
            kind: "outlined"
            text: L10n.homeOpenDeviceTransfer
            onClicked: AppNavigator.offAll(AppRoutes.PeerTransfer)
        }
    }
}
