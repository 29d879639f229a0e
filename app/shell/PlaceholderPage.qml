import QtQuick
import QtQuick.Layouts
import Wendro.Shell

// The frame of a route whose page is not built yet: the navigation shell and a heading.
AdaptiveAppShell {
    id: page
    property string icon: "circle"

    ColumnLayout {
        width: parent ? parent.width : 0
        spacing: AppTheme.spacing(4)
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 180
            radius: AppTheme.cardRadius
            color: AppTheme.surface
            border.color: AppTheme.outlineVariant
            border.width: 1
            ColumnLayout {
                anchors.centerIn: parent
                spacing: AppTheme.spacing(3)
                AppIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: page.icon
                    size: 40
                    color: AppTheme.primary
                }
                TitleText {
                    Layout.alignment: Qt.AlignHCenter
                    text: page.title
                    font.pixelSize: AppTheme.textHeadline
                    font.weight: AppTheme.headlineWeight
                }
            }
        }
    }
}
