#pragma once

#include <QFont>
#include <QList>
#include <QString>

namespace wendro::shell {

// A name as it is shown in at most `lines` lines of `width`, set in `font` as a Qt Quick Text
// does (design metrics) with word wrapping: the whole name when it fits on one line; a name that
// takes more gets a zero-width break opportunity after each "-", "_", "." and "/" (a space is one
// already), so that its lines end at those separators and never inside a word; a name that does
// not fit so is cut in the middle, its beginning, "…" and its end, with a break opportunity after
// the "…", so that a file name keeps its extension as file managers show it. A name without room
// for a few characters (a layout not done yet) is given back whole.
QString middleCut(const QString &name, const QFont &font, qreal width, int lines);

// `text` as middleCut shows it, but with only some of its parts cut, each in its middle (a device
// name inside a sentence, then a long message): `parts` holds the start and length (UTF-16 units)
// of each, in the order they are cut. The first is cut as little as the room asks; only when it
// does not fit with 8 characters kept is it kept to those and the next one cut, and so on. The
// text outside the parts stays whole. When even that leaves too little room, or the parts are not
// inside the text one after another, the whole text is cut.
QString middleCutParts(const QString &text, const QList<qsizetype> &parts, const QFont &font, qreal width, int lines);

// `text` with the zero-width break opportunities of a shown name taken out.
QString withoutBreakOpportunities(const QString &text);

} // namespace wendro::shell
