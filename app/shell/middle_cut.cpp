#include "middle_cut.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>

namespace wendro::shell {

namespace {

// Room for fewer characters than this holds no beginning, "…" and end worth showing: it is a
// layout not done yet.
constexpr int kFewestCharacters = 8;

// The lines `text` takes at `width`, counted up to one more than `limit`.
int linesOf(const QString &text, const QFont &font, qreal width, int limit)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && count <= limit; line = layout.createLine()) {
        line.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    return count;
}

} // namespace

QString middleCut(const QString &name, const QFont &font, qreal width, int lines)
{
    const QFontMetricsF metrics(font);
    const qreal step = std::max<qreal>(1, metrics.averageCharWidth());
    if (name.isEmpty() || lines < 1 || width * lines < kFewestCharacters * step || linesOf(name, font, width, lines) <= lines)
        return name;
    // Each wrapped line but the last may leave up to a character's width unused, and the metrics
    // that cut are not quite those that lay out: narrow the cut until its lines hold it.
    for (qreal room = width * lines; room > width; room -= step) {
        const QString cut = metrics.elidedText(name, Qt::ElideMiddle, room);
        if (linesOf(cut, font, width, lines) <= lines)
            return cut;
    }
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

} // namespace wendro::shell
