import QtQuick
import Wendro.Shell

// A file or folder name in at most `maximumLineCount` lines, wrapped at its separators (" ", "-",
// "_", ".", "/"), never inside a word: whole when it fits; otherwise its beginning, "…" and its
// end, so that the extension stays in sight as file managers show it (Qt cuts a wrapped text only
// at its end). A screen reader is told the whole name.
BodyText {
    id: cut
    // The whole name; `text` is what is shown of it.
    property string wholeName
    // Only these parts of the whole name are cut, when given (a device name within a sentence
    // whose other words stay whole): the start and length of each, in the order they are cut.
    property var cutParts: []
    mayElide: true
    textFormat: Text.PlainText
    // Lines end at the break opportunities the cut gives; only a word wider than a whole line
    // (a layout not done yet) is broken inside.
    wrapMode: Text.Wrap
    maximumLineCount: 2
    elide: Text.ElideRight
    text: wholeName
    Accessible.name: wholeName
    // Cut once the layout has given the width: before it, a text takes the width of what it shows,
    // and a cut made at once would feed on itself.
    Binding on text {
        delayed: true
        value: cut.cutParts.length === 0 ? AppFormat.middleCut(cut.wholeName, cut.font, cut.width, cut.maximumLineCount)
                                         : AppFormat.middleCutParts(cut.wholeName, cut.cutParts, cut.font, cut.width,
                                                                    cut.maximumLineCount)
    }
}
