import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Permissions

// The shortcuts to receiving, history, device groups and diagnostics: two columns when the
// card's content is 900 or wider, else one.
ShellCard {
    id: card
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: AppTheme.spacing(4)

        ColumnLayout {
            spacing: AppTheme.spacing(0.75)
            Layout.fillWidth: true
            TitleText {
                Layout.fillWidth: true
                text: L10n.privacyControlsTitle
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.fillWidth: true
                text: L10n.privacyControlsSubtitle
                font.pixelSize: AppTheme.textBodySmall
                wrapMode: Text.Wrap
            }
        }

        GridLayout {
            objectName: "privacyControls"
            Layout.fillWidth: true
            columns: column.width >= 900 ? 2 : 1
            columnSpacing: AppTheme.spacing(3.5)
            rowSpacing: AppTheme.spacing(3.5)

            Repeater {
                // push: opened on top of this page, so Back returns here.
                model: [
                    { icon: "inbox", title: L10n.privacyControlReceivingTitle, subtitle: L10n.privacyControlReceivingText, action: L10n.privacyControlReceivingAction, route: AppRoutes.PeerTransfer, push: false },
                    { icon: "history", title: L10n.privacyControlHistoryTitle, subtitle: L10n.privacyControlHistoryText, action: L10n.privacyControlHistoryAction, route: AppRoutes.History, push: false },
                    { icon: "hub", title: L10n.privacyControlGroupsTitle, subtitle: L10n.privacyControlGroupsText, action: L10n.privacyControlGroupsAction, route: AppRoutes.DeviceGroups, push: true },
                    { icon: "network_check", title: L10n.privacyControlNetworkTitle, subtitle: L10n.privacyControlNetworkText, action: L10n.privacyControlNetworkAction, route: AppRoutes.Network, push: true }
                ]
                delegate: PrivacyControlTile {
                    required property var modelData
                    objectName: "privacyControl:" + AppRoutes.name(modelData.route)
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    icon: modelData.icon
                    title: modelData.title
                    subtitle: modelData.subtitle
                    actionLabel: modelData.action
                    onActivated: modelData.push ? AppNavigator.to(modelData.route) : AppNavigator.offAll(modelData.route)
                }
            }
        }
    }
}
