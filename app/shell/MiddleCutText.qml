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
        value: AppFormat.middleCut(cut.wholeName, cut.font, cut.width, cut.maximumLineCount)
    }
}
