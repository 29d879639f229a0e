#include "middle_cut.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>

namespace wendro::shell {

namespace {

// Room for fewer characters than this holds no beginning, "…" and end worth showing: it is a
// layout not done yet.
constexpr int kFewestCharacters = 8;

constexpr QChar kBreakOpportunity(0x200B);
constexpr QChar kEllipsis(0x2026);

// Qt's line breaking (Unicode's rules) ends a line after a space and mostly after "-", but not
// after "_", "." or "/", which names use between their words.
bool isSeparator(QChar c)
{
    return c == QLatin1Char('-') || c == QLatin1Char('_') || c == QLatin1Char('.') || c == QLatin1Char('/');
}

QString withBreakOpportunities(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        out += text[i];
        if (isSeparator(text[i]) && i + 1 < text.size() && !isSeparator(text[i + 1]))
            out += kBreakOpportunity;
    }
    return out;
}

// The lines `text` takes at `width` wrapped at word boundaries only, counted up to one more than
// `limit`; a word wider than a line (which would have to break inside) makes it too many.
int linesOf(const QString &text, const QFont &font, qreal width, int limit)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid() && count <= limit; line = layout.createLine()) {
        line.setLineWidth(width);
        ++count;
        if (line.naturalTextWidth() > width)
            count = limit + 1;
    }
    layout.endLayout();
    return count;
}

// The first `count` characters of `text`, a surrogate pair kept whole.
qsizetype headLength(const QString &text, qsizetype count)
{
    if (count > 0 && count < text.size() && text[count - 1].isHighSurrogate())
        --count;
    return count;
}

qsizetype tailStart(const QString &text, qsizetype count)
{
    qsizetype start = text.size() - count;
    if (start > 0 && start < text.size() && text[start].isLowSurrogate())
        ++start;
    return start;
}

// The name with `kept` of its characters, the beginning and the end in halves.
QString cutKeeping(const QString &name, qsizetype kept)
{
    const qsizetype head = headLength(name, (kept + 1) / 2);
    const qsizetype tail = tailStart(name, kept / 2);
    return withBreakOpportunities(name.left(head)) + kEllipsis + kBreakOpportunity
        + withBreakOpportunities(name.mid(tail));
}

} // namespace

QString middleCut(const QString &name, const QFont &font, qreal shownWidth, int lines)
{
    // A pixel to spare: the text item lays out at a width that may differ from the one given here
    // by a fraction.
    const qreal width = shownWidth - 1;
    const QFontMetricsF metrics(font);
    const qreal step = std::max<qreal>(1, metrics.averageCharWidth());
    if (name.isEmpty() || lines < 1 || width * lines < kFewestCharacters * step || linesOf(name, font, width, 1) <= 1)
        return name;
    const QString whole = withBreakOpportunities(name);
    if (linesOf(whole, font, width, lines) <= lines)
        return whole;
    // The most characters whose cut fits: more kept never fits in fewer lines, so the search
    // halves; a few steps down then take up what word wrapping makes uneven.
    qsizetype low = 0;
    qsizetype high = name.size() - 1;
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (linesOf(cutKeeping(name, middle), font, width, lines) <= lines)
            low = middle;
        else
            high = middle - 1;
    }
    for (qsizetype kept = std::min<qsizetype>(name.size() - 1, low + 4); kept > low; --kept) {
        if (linesOf(cutKeeping(name, kept), font, width, lines) <= lines)
            return cutKeeping(name, kept);
    }
    if (low > 0)
        return cutKeeping(name, low);
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

QString withoutBreakOpportunities(const QString &text)
{
    QString out = text;
    out.remove(kBreakOpportunity);
    return out;
}

} // namespace wendro::shell
