import QtQuick
import Wendro.Shell

// The toast overlay around the navigator: one toast at a time, centred, never blocking the page
// (it has no input handling of its own, so every pointer event reaches the page below).
// The box is one alert for assistive technology, named by the message: a screen reader speaks
// it each time the box appears, which is once per toast, a toast that replaces another included.
Item {
    id: overlay
    objectName: "toastOverlay"
    property int _shownGeneration: -1
    // What the box shows: taken over only once the box is hidden for a new toast, so that the
    // alert is never renamed while it shows.
    property string _message
    property int _kind: CustomToast.Plain

    Rectangle {
        id: box
        objectName: "toastBox"
        anchors.centerIn: parent
        width: Math.min(overlay.width - 48, Math.max(content.implicitWidth + 40, overlay._kind === CustomToast.Plain ? 0 : 140))
        height: content.implicitHeight + (overlay._kind === CustomToast.Plain ? 24 : 36)
        radius: CustomToast.cornerRadius
        color: AppTheme.toastBackground
        opacity: 0
        visible: opacity > 0
        scale: 0.92
        Accessible.role: Accessible.AlertMessage
        Accessible.name: overlay._message

        Column {
            id: content
            anchors.centerIn: parent
            spacing: AppTheme.spacing(2.5)
            AppIcon {
                objectName: "toastMark"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: overlay._kind !== CustomToast.Plain
                name: overlay._kind === CustomToast.Success ? "check" : "close"
                size: overlay._kind === CustomToast.Success ? 40 : 38
                color: "white"
            }
            TitleText {
                id: messageText
                objectName: "toastMessage"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, overlay.width - 88)
                text: overlay._message
                color: "white"
                font.pixelSize: AppTheme.textSubtitle
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.weight: Font.Normal
                // Read as the alert's name, not a second time on its own.
                Accessible.ignored: true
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
            overlay._message = CustomToast.message;
            overlay._kind = CustomToast.kind;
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
