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

// A text in pieces, some of which may be cut in their middle: the others are shown whole.
struct Piece {
    QString text;
    // Characters of a piece that may be cut that are kept; the whole piece when it is not cut.
    qsizetype kept;
};

// Fewer characters than this are not kept of a part that is cut so that another may keep more
// (its beginning and end stay telling, "Wend…0001").
constexpr qsizetype kLeastKeptOfAPart = 8;

QString cutKeeping(const QString &name, qsizetype kept)
{
    if (kept >= name.size())
        return withBreakOpportunities(name);
    const qsizetype head = headLength(name, (kept + 1) / 2);
    const qsizetype tail = tailStart(name, kept / 2);
    return withBreakOpportunities(name.left(head)) + kEllipsis + kBreakOpportunity + withBreakOpportunities(name.mid(tail));
}

QString shown(const std::vector<Piece> &pieces)
{
    QString out;
    for (const Piece &piece : pieces)
        out += cutKeeping(piece.text, piece.kept);
    return out;
}

// The most characters of piece `at` whose cut fits, the other pieces as they are; 0 when none
// does.
qsizetype mostKept(std::vector<Piece> pieces, std::size_t at, const QFont &font, qreal width, int lines)
{
    const auto fits = [&](qsizetype kept) {
        pieces[at].kept = kept;
        return linesOf(shown(pieces), font, width, lines) <= lines;
    };
    // More kept never fits in fewer lines, so the search halves; a few steps down then take up
    // what word wrapping makes uneven.
    const qsizetype size = pieces[at].text.size();
    qsizetype low = 0;
    qsizetype high = size - 1;
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle - 1;
    }
    for (qsizetype kept = std::min<qsizetype>(size - 1, low + 4); kept > low; --kept) {
        if (fits(kept))
            return kept;
    }
    return low;
}

// Whether the text is to be shown as it is: it fits, or there is no room yet to cut it in.
bool showsWhole(const QString &text, const QFontMetricsF &metrics, qreal width, int lines)
{
    const qreal step = std::max<qreal>(1, metrics.averageCharWidth());
    return text.isEmpty() || lines < 1 || width * lines < kFewestCharacters * step;
}

} // namespace

QString middleCut(const QString &name, const QFont &font, qreal shownWidth, int lines)
{
    // A pixel to spare: the text item lays out at a width that may differ from the one given here
    // by a fraction.
    const qreal width = shownWidth - 1;
    const QFontMetricsF metrics(font);
    if (showsWhole(name, metrics, width, lines) || linesOf(name, font, width, 1) <= 1)
        return name;
    const QString whole = withBreakOpportunities(name);
    if (linesOf(whole, font, width, lines) <= lines)
        return whole;
    if (const qsizetype kept = mostKept({Piece{name, name.size()}}, 0, font, width, lines); kept > 0)
        return cutKeeping(name, kept);
    return metrics.elidedText(name, Qt::ElideMiddle, width);
}

QString middleCutParts(const QString &text, const QList<qsizetype> &parts, const QFont &font, qreal shownWidth, int lines)
{
    // The parts in the text's order, each with its place in the order of cutting.
    struct Part {
        qsizetype start;
        qsizetype length;
        std::size_t turn;
    };
    std::vector<Part> sorted;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        sorted.push_back({parts[i], parts[i + 1], sorted.size()});
    std::sort(sorted.begin(), sorted.end(), [](const Part &a, const Part &b) { return a.start < b.start; });
    qsizetype end = 0;
    bool sound = parts.size() % 2 == 0 && !sorted.empty();
    for (const Part &part : sorted) {
        sound = sound && part.start >= end && part.length >= 2 && part.start + part.length <= text.size();
        end = part.start + part.length;
    }
    if (!sound)
        return middleCut(text, font, shownWidth, lines);

    const qreal width = shownWidth - 1;
    const QFontMetricsF metrics(font);
    if (showsWhole(text, metrics, width, lines) || linesOf(text, font, width, 1) <= 1)
        return text;
    const QString whole = withBreakOpportunities(text);
    if (linesOf(whole, font, width, lines) <= lines)
        return whole;
    std::vector<Piece> pieces;
    std::vector<std::size_t> pieceOfTurn(sorted.size());
    qsizetype at = 0;
    for (const Part &part : sorted) {
        if (part.start > at)
            pieces.push_back({text.mid(at, part.start - at), part.start - at});
        pieceOfTurn[part.turn] = pieces.size();
        pieces.push_back({text.mid(part.start, part.length), part.length});
        at = part.start + part.length;
    }
    if (at < text.size())
        pieces.push_back({text.mid(at), text.size() - at});
    // Each part in its turn is cut as little as the room asks, the parts before it kept to their
    // least, the ones after it whole.
    for (const std::size_t index : pieceOfTurn) {
        const qsizetype least = std::min(kLeastKeptOfAPart, pieces[index].text.size());
        const qsizetype kept = mostKept(pieces, index, font, width, lines);
        if (kept >= least || (kept > 0 && index == pieceOfTurn.back())) {
            pieces[index].kept = kept;
            return shown(pieces);
        }
        pieces[index].kept = least;
    }
    // Even the parts cut to their least leave too little room: the whole text is cut.
    return middleCut(text, font, shownWidth, lines);
}

QString withoutBreakOpportunities(const QString &text)
{
    QString out = text;
    out.remove(kBreakOpportunity);
    return out;
}

} // namespace wendro::shell
