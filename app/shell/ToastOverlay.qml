import QtQuick
import Wendro.Shell

// The toast overlay around the navigator: one toast at a time, centred, never blocking the page
// (it has no input handling of its own, so every pointer event reaches the page below).
Item {
    id: overlay
    objectName: "toastOverlay"
    property int _shownGeneration: -1

    Rectangle {
        id: box
        objectName: "toastBox"
        anchors.centerIn: parent
        width: Math.min(overlay.width - 48, Math.max(content.implicitWidth + 40, CustomToast.kind === CustomToast.Plain ? 0 : 140))
        height: content.implicitHeight + (CustomToast.kind === CustomToast.Plain ? 24 : 36)
        radius: CustomToast.cornerRadius
        color: AppTheme.toastBackground
        opacity: 0
        visible: opacity > 0
        scale: 0.92

        Column {
            id: content
            anchors.centerIn: parent
            spacing: AppTheme.spacing(2.5)
            AppIcon {
                objectName: "toastMark"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: CustomToast.kind !== CustomToast.Plain
                name: CustomToast.kind === CustomToast.Success ? "check" : "close"
                size: CustomToast.kind === CustomToast.Success ? 40 : 38
                color: "white"
            }
            TitleText {
                id: messageText
                objectName: "toastMessage"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, overlay.width - 88)
                text: CustomToast.message
                color: "white"
                font.pixelSize: AppTheme.textSubtitle
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.weight: Font.Normal
                // Announced to assistive technology whenever a new message shows.
                Accessible.role: CustomToast.kind === CustomToast.Success ? Accessible.StaticText : Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    ParallelAnimation {
        id: appear
        NumberAnimation { target: box; property: "opacity"; from: 0; to: 1; duration: CustomToast.appearDurationMs; easing.type: Easing.OutCubic }
        NumberAnimation { target: box; property: "scale"; from: 0.92; to: 1; duration: CustomToast.appearDurationMs; easing.type: Easing.OutCubic }
        onFinished: {
            hideTimer.interval = hideTimer.durationForToast;
            hideTimer.restart();
        }
    }
    NumberAnimation { id: disappear; target: box; property: "opacity"; to: 0; duration: 150 }

    Timer {
        id: hideTimer
        property int durationForToast: 2000
        repeat: false
        onTriggered: CustomToast.dismiss(overlay._shownGeneration)
    }

    Connections {
        target: CustomToast
        function onToastChanged() {
            // A toast that is showing is removed at once, without animation.
            hideTimer.stop();
            appear.stop();
            disappear.stop();
            box.opacity = 0;
            overlay._shownGeneration = CustomToast.generation;
            hideTimer.durationForToast = CustomToast.displayDurationMs;
            appear.start();
        }
        function onShowingChanged() {
            if (!CustomToast.showing) {
                appear.stop();
                disappear.start();
            }
        }
    }
}
