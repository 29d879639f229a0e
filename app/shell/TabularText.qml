import QtQuick
import Wendro.Shell

// A one-line text whose digits are set in tabular figures: each digit takes the width of the
// widest one, so that a number that changes every second (a countdown) keeps its place. The
// fonts' own tabular feature cannot be asked for in this Qt.
Row {
    id: tabular
    property string text
    property color color: AppTheme.textOnSurface
    property int pixelSize: AppTheme.textBody
    property int weight: Font.Normal

    readonly property real digitWidth: {
        let widest = 0;
        for (const digit of "0123456789")
            widest = Math.max(widest, metrics.advanceWidth(digit));
        return Math.ceil(widest);
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    FontMetrics {
        id: metrics
        font.pixelSize: tabular.pixelSize
        font.weight: tabular.weight
    }

    Repeater {
        model: tabular.text.split("")
        // Qt 6.4's qmllint cannot see this file's ids from inside a delegate; they resolve at run time.
        // qmllint disable unqualified
        delegate: Text {
            required property string modelData
            width: modelData >= "0" && modelData <= "9" ? tabular.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            text: modelData
            color: tabular.color
            font.pixelSize: tabular.pixelSize
            font.weight: tabular.weight
            Accessible.ignored: true
        }
        // qmllint enable unqualified
    }
}
