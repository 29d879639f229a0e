import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Permissions

// The privacy and permissions page: how content and local data are handled, what the system
// permissions are for, which outside services are involved, shortcuts and the policy link.
AdaptiveAppShell {
    id: page
    // Handed over by the navigator; the privacy binding registered it for the route.
    required property PermissionsController controller

    currentRoute: AppRoutes.name(AppRoutes.Permissions)
    selectedRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.privacyTitle

    ColumnLayout {
        id: content
        objectName: "privacyContent"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(5)

        PageIntro {
            Layout.fillWidth: true
            icon: "privacy_tip"
            pill: L10n.privacyEyebrow
            title: L10n.privacyTitle
            text: L10n.privacyDescription
        }

        LocalFirstBanner {
            objectName: "privacyBanner"
            Layout.fillWidth: true
        }

        GridLayout {
            objectName: "privacyInfoCards"
            readonly property bool sideBySide: content.width >= 760
            Layout.fillWidth: true
            columns: sideBySide ? 2 : 1
            columnSpacing: AppTheme.spacing(5)
            rowSpacing: AppTheme.spacing(5)

            InfoCard {
                objectName: "dataUseCard"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                icon: "shield"
                title: L10n.privacyDataTitle
                subtitle: L10n.privacyDataSubtitle
                rows: [
                    { icon: "lock", title: L10n.privacyDataDeviceTransferTitle, text: L10n.privacyDataDeviceTransferText },
                    { icon: "text_fields", title: L10n.privacyDataQuickTextTitle, text: L10n.privacyDataQuickTextText },
                    { icon: "web", title: L10n.privacyDataLinkSharingTitle, text: L10n.privacyDataLinkSharingText },
                    { icon: "storage", title: L10n.privacyDataLocalTitle, text: L10n.privacyDataLocalText }
                ]
            }
            InfoCard {
                objectName: "systemPermissionCard"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignTop
                icon: "admin_panel_settings"
                title: L10n.privacyPermissionsTitle
                subtitle: L10n.privacyPermissionsSubtitle
                rows: [
                    { icon: "wifi_tethering", title: L10n.privacyPermissionNetworkTitle, text: L10n.privacyPermissionNetworkText },
                    { icon: "folder_open", title: L10n.privacyPermissionFilesTitle, text: L10n.privacyPermissionFilesText },
                    { icon: "photo_library", title: L10n.privacyPermissionPhotosTitle, text: L10n.privacyPermissionPhotosText },
                    { icon: "content_paste", title: L10n.privacyPermissionClipboardTitle, text: L10n.privacyPermissionClipboardText }
                ]
            }
        }

        // What this build sends to outside services: nothing. Errors stay in a local log file.
        InfoCard {
            objectName: "thirdPartyServicesCard"
            Layout.fillWidth: true
            icon: "cloud_off"
            title: L10n.privacyServicesTitle
            subtitle: L10n.privacyServicesNoneSubtitle
            rows: [
                { icon: "insights", title: L10n.privacyServicesAnalyticsTitle, text: L10n.privacyServicesNoAnalyticsText },
                { icon: "bug_report", title: L10n.privacyServicesErrorReportsTitle, text: L10n.privacyServicesLocalErrorLogText },
                { icon: "inventory_2", title: L10n.privacyServicesContentTitle, text: L10n.privacyServicesNoContentText }
            ]
        }

        PrivacyControlsCard {
            objectName: "privacyControlsCard"
            Layout.fillWidth: true
        }

        ContactCard {
            objectName: "contactCard"
            Layout.fillWidth: true
            controller: page.controller
        }
    }
}
