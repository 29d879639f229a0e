#include "shell/middle_cut.h"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

#include <gtest/gtest.h>

using wendro::shell::middleCut;
using wendro::shell::withoutBreakOpportunities;

namespace {

// The lines of `text` as a Qt Quick Text with `Text.Wrap` lays them out: at word boundaries, and
// inside a word only where one does not fit.
QStringList linesAt(const QString &text, const QFont &font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

bool isIdeograph(QChar c) { return c.script() == QChar::Script_Han; }

// Each line but the last ends after a separator (or the break after one), after the cut's "…" or
// between two ideographs: never inside a word.
void expectLinesEndBetweenWords(const QStringList &lines, const QString &shown)
{
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString line = withoutBreakOpportunities(lines[i]).trimmed();
        const QString next = withoutBreakOpportunities(lines[i + 1]);
        ASSERT_FALSE(line.isEmpty()) << shown.toStdString();
        ASSERT_FALSE(next.isEmpty()) << shown.toStdString();
        const QChar last = line.back();
        const bool atSeparator = QStringLiteral("-_./").contains(last) || last == QChar(0x2026)
            || lines[i].endsWith(QLatin1Char(' '));
        const bool betweenIdeographs = isIdeograph(last) && isIdeograph(next.front());
        EXPECT_TRUE(atSeparator || betweenIdeographs)
            << "line " << i << " ends inside a word: \"" << line.toStdString() << "\" / \"" << next.toStdString() << "\"";
    }
}

QFont bodyFont()
{
    QFont font;
    font.setPixelSize(15);
    return font;
}

} // namespace

struct CutCase {
    const char *name;
    qreal width;
    int lines;
    bool cut;
};

class MiddleCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MiddleCut, KeepsTheBeginningAndTheEndWithinItsLines)
{
    const CutCase &c = GetParam();
    const QString name = QString::fromUtf8(c.name);
    const QString marked = middleCut(name, bodyFont(), c.width, c.lines);
    const QString shown = withoutBreakOpportunities(marked);
    const QStringList lines = linesAt(marked, bodyFont(), c.width);
    if (c.width > 100)
        expectLinesEndBetweenWords(lines, marked);
    if (!c.cut) {
        EXPECT_EQ(shown.toStdString(), name.toStdString());
        if (c.width > 100)
            EXPECT_LE(lines.size(), c.lines) << marked.toStdString();
        return;
    }
    EXPECT_EQ(lines.size(), c.lines) << "fills its lines and no more: " << marked.toStdString();
    const qsizetype mark = shown.indexOf(QChar(0x2026));
    ASSERT_GT(mark, 0) << shown.toStdString();
    EXPECT_TRUE(name.startsWith(shown.left(mark))) << shown.toStdString();
    EXPECT_TRUE(name.endsWith(shown.mid(mark + 1))) << shown.toStdString();
    EXPECT_GE(shown.size() - mark - 1, 4) << "the end is kept: " << shown.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MiddleCut,
    ::testing::Values(
        CutCase{"report.pdf", 200, 2, false},
        // Wraps onto its second line and fits.
        CutCase{"holiday-photos-from-the-mountains-2026.tar.gz", 220, 2, false},
        // Each separator is a place for the line to end; a word is never split.
        CutCase{"quarterly_budget_review_2024-revised.final.xlsx", 260, 2, false},
        CutCase{"Projects/2024/quarterly budget review-revised.xlsx", 260, 2, false},
        CutCase{"the_quarterly_budget_review_of_the_whole_company_for_2024-revised_after_the_audit.final.xlsx", 190, 2, true},
        CutCase{"a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-summer-of-2026.tar.gz",
                220, 2, true},
        CutCase{"a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-summer-of-2026.tar.gz",
                220, 1, true},
        CutCase{"一个很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长的假期照片名称.tar.gz", 160, 2, true},
        CutCase{"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 120, 2, true},
        // Before the first layout there is no room: the name stays whole.
        CutCase{"a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-summer-of-2026.tar.gz",
                0, 2, false},
        CutCase{"a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-summer-of-2026.tar.gz",
                20, 2, false},
        CutCase{"", 100, 2, false}));
