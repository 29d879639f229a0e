import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Home

// The introduction card; compact below 760 of body width (illustration below the text).
ShellCard {
    id: hero
    property bool compact: false

    implicitHeight: layout.implicitHeight + 2 * padding
    padding: compact ? 22 : 34
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: "#FFFFFF" }
        GradientStop { position: 1; color: "#EEF2FF" }
    }

    GridLayout {
        id: layout
        x: hero.padding
        y: hero.padding
        width: hero.width - 2 * hero.padding
        columns: hero.compact ? 1 : 2
        columnSpacing: AppTheme.spacing(7)
        rowSpacing: AppTheme.spacing(6)

        ColumnLayout {
            spacing: AppTheme.spacing(4)
            Layout.fillWidth: true
            Layout.preferredWidth: hero.compact ? -1 : 6
            Layout.alignment: Qt.AlignVCenter

            PillCaption {
                icon: "lan"
                text: L10n.homeHeroEyebrow
            }
            HeadlineText {
                id: heroTitle
                objectName: "homeHeroTitle"
                Layout.fillWidth: true
                // The title's line break where its first line fits the width; where it does not,
                // the break would leave the first line's last words alone on a line of their
                // own, so the title wraps freely instead.
                text: firstLine.advanceWidth <= width ? L10n.homeHeroTitle : L10n.homeHeroTitle.replace("\n", " ")
                wrapMode: Text.Wrap
                font.pixelSize: hero.compact ? AppTheme.textHeroCompact : AppTheme.textHero
                lineHeight: 1.12
                TextMetrics {
                    id: firstLine
                    font: heroTitle.font
                    text: L10n.homeHeroTitle.split("\n")[0]
                }
            }
            BodyText {
                Layout.fillWidth: true
                Layout.maximumWidth: 520
                text: L10n.homeHeroDescription
                wrapMode: Text.Wrap
                lineHeight: 1.3
            }
            Flow {
                Layout.fillWidth: true
                Layout.topMargin: AppTheme.spacing(1)
                spacing: AppTheme.spacing(3)
                ShellButton {
                    objectName: "homeSendFile"
                    kind: "filled"
                    iconName: "send"
                    text: L10n.homeSendFile
                    onClicked: AppNavigator.offAll(AppRoutes.PeerTransfer)
                }
                ShellButton {
                    objectName: "homeViewHistory"
                    kind: "outlined"
                    iconName: "history"
                    text: L10n.homeViewHistory
                    onClicked: AppNavigator.offAll(AppRoutes.History)
                }
            }
        }

        LocalNetworkVisual {
            objectName: "homeVisual"
            compact: hero.compact
            Layout.fillWidth: true
            Layout.preferredWidth: hero.compact ? -1 : 4
            Layout.preferredHeight: hero.compact ? 176 : 230
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
