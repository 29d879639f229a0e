#pragma once

#include <QFont>
#include <QString>

namespace wendro::shell {

// A name as it is shown in at most `lines` lines of `width`, wrapped anywhere and set in `font` as
// a Qt Quick Text does (design metrics): the whole name when it fits; otherwise its beginning, "…"
// and its end, cut to fill the lines, so that a file name keeps its extension as file managers
// show it. A name without room for a few characters (a layout not done yet) is given back whole.
QString middleCut(const QString &name, const QFont &font, qreal width, int lines);

} // namespace wendro::shell
