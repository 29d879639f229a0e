import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Language

// The language page: follow the system, Simplified Chinese or English. It works directly on the
// one language controller; a choice applies at once and is stored on this device.
AdaptiveAppShell {
    id: page
    currentRoute: AppRoutes.name(AppRoutes.Language)
    selectedRoute: AppRoutes.name(AppRoutes.Home)
    title: L10n.languageTitle

    ColumnLayout {
        objectName: "languageContent"
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(3.5)

        PillCaption {
            icon: "translate"
            text: L10n.languageEyebrow
        }
        HeadlineText {
            Layout.topMargin: AppTheme.spacing(1)
            text: L10n.languageTitle
        }
        BodyText {
            Layout.fillWidth: true
            Layout.maximumWidth: 720
            text: L10n.languageDescription
            wrapMode: Text.Wrap
            lineHeight: 1.3
        }

        ColumnLayout {
            objectName: "languageOptions"
            Layout.fillWidth: true
            Layout.topMargin: AppTheme.spacing(2.5)
            spacing: AppTheme.spacing(3)
            Repeater {
                // Preferences by index: follow the system, Simplified Chinese, English. The list is
                // rebuilt on every change of the language, so titles and subtitles follow it.
                model: [
                    { preference: 0, icon: "sync", title: L10n.languageFollowSystemTitle, subtitle: L10n.languageFollowSystemSubtitle },
                    { preference: 1, icon: "translate", title: "简体中文", subtitle: L10n.languageChineseSubtitle },
                    { preference: 2, icon: "language", title: "English", subtitle: L10n.languageEnglishSubtitle }
                ]
                delegate: LanguageOptionTile {
                    required property var modelData
                    objectName: "languageOption:" + modelData.preference
                    Layout.fillWidth: true
                    iconName: modelData.icon
                    title: modelData.title
                    subtitle: modelData.subtitle
                    selected: AppLocaleController.preferenceIndex === modelData.preference
                    onClicked: AppLocaleController.selectPreference(modelData.preference)
                }
            }
        }

        Rectangle {
            objectName: "languageSavedNote"
            Layout.fillWidth: true
            Layout.topMargin: AppTheme.spacing(1.5)
            implicitHeight: noteRow.implicitHeight + 28
            radius: AppTheme.tileRadius
            color: AppTheme.secondaryContainer
            RowLayout {
                id: noteRow
                anchors.fill: parent
                anchors.margins: AppTheme.spacing(3.5)
                spacing: AppTheme.spacing(2.5)
                AppIcon { name: "info"; size: 20; color: AppTheme.textOnSecondaryContainer; Layout.alignment: Qt.AlignTop }
                BodyText {
                    Layout.fillWidth: true
                    text: L10n.languageSavedNote
                    color: AppTheme.textOnSecondaryContainer
                    font.pixelSize: AppTheme.textBodySmall
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
