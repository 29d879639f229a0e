import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell
import Wendro.Permissions

// The local-first banner: at 680 and wider the shield, the texts and the flow diagram stand in
// one row; narrower the diagram stands below the texts and the shield is not shown.
Rectangle {
    id: banner
    readonly property bool inRow: width >= 680

    implicitHeight: grid.implicitHeight + 48
    radius: AppTheme.cardRadius
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: "#2448BE" }
        GradientStop { position: 1; color: "#315CE7" }
    }

    GridLayout {
        id: grid
        x: 24
        y: 24
        width: banner.width - 48
        columns: banner.inRow ? 3 : 1
        columnSpacing: AppTheme.spacing(4.5)
        rowSpacing: AppTheme.spacing(4.5)

        Rectangle {
            objectName: "bannerShield"
            visible: banner.inRow
            Layout.alignment: Qt.AlignTop
            implicitWidth: 48
            implicitHeight: 48
            radius: AppTheme.tileRadius
            color: AppTheme.alpha(AppTheme.onDark, 0.16)
            AppIcon { anchors.centerIn: parent; name: "verified_user"; size: 26; color: "white" }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: AppTheme.spacing(1.5)
            TitleText {
                Layout.fillWidth: true
                text: L10n.privacyBannerTitle
                color: "white"
                font.weight: Font.Black
                wrapMode: Text.Wrap
            }
            BodyText {
                Layout.fillWidth: true
                text: L10n.privacyBannerText
                color: AppTheme.alpha(AppTheme.onDark, 0.85)
                font.pixelSize: AppTheme.textBodySmall
                lineHeight: 1.25
                wrapMode: Text.Wrap
            }
        }
        LocalDataFlow {
            objectName: "bannerFlow"
            Layout.alignment: banner.inRow ? Qt.AlignVCenter | Qt.AlignRight : Qt.AlignLeft
        }
    }
}
