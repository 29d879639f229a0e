#pragma once

#include <QFont>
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

// `text` with the zero-width break opportunities of a shown name taken out.
QString withoutBreakOpportunities(const QString &text);

} // namespace wendro::shell
