import QtQuick
import QtQuick.Layouts
import Wendro.L10n
import Wendro.Shell

// This device → local network → receiving device; read as one description by screen readers.
RowLayout {
    spacing: AppTheme.spacing(2)
    Accessible.role: Accessible.Graphic
    Accessible.name: L10n.privacyFlowDescription

    component Node: ColumnLayout {
        id: node
        property string icon
        property string label
        spacing: AppTheme.spacing(1)
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 42
            implicitHeight: 42
            radius: 21
            color: "white"
            AppIcon { anchors.centerIn: parent; name: node.icon; size: 22; color: AppTheme.primary }
        }
        CaptionText {
            Layout.alignment: Qt.AlignHCenter
            text: node.label
            color: "white"
            font.weight: Font.DemiBold
            Accessible.ignored: true
        }
    }

    Node { icon: "smartphone"; label: L10n.privacyFlowThisDevice }
    ColumnLayout {
        spacing: AppTheme.spacing(0.5)
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: AppTheme.spacing(1.5)
        AppIcon { Layout.alignment: Qt.AlignHCenter; name: "arrow_forward"; size: 22; color: "white" }
        CaptionText {
            Layout.alignment: Qt.AlignHCenter
            text: L10n.privacyFlowLocalNetwork
            color: AppTheme.alpha(AppTheme.onDark, 0.85)
            font.pixelSize: AppTheme.textCaptionSmall
            Accessible.ignored: true
        }
    }
    Node { icon: "devices"; label: L10n.privacyFlowReceivingDevice }
}
