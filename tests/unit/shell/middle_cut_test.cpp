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

namespace {
struct PartCase {
    const char *label;
    // The text: before, the name (cut first), between, the message (cut only when the name cut
    // short leaves no room; "" for none), after.
    const char *before;
    const char *name;
    const char *between;
    const char *message;
    const char *after;
    qreal width;
    int lines;
    // What is cut: "none", the "name" alone, the name to its least and the message ("both"), or
    // the "whole" text.
    const char *cut;
};
class MiddleCutParts : public ::testing::TestWithParam<PartCase> {};

// Where a cut part shows in `shown`, which holds it between `before` and `after`: its beginning
// and its end kept, "…" between them.
void expectCutPart(const QString &shown, const QString &part, qsizetype from, qsizetype to, qsizetype leastEnd)
{
    const QString kept = shown.mid(from, to - from);
    const qsizetype mark = kept.indexOf(QChar(0x2026));
    ASSERT_GT(mark, 0) << "not cut, or its beginning lost: " << shown.toStdString();
    EXPECT_TRUE(part.startsWith(kept.left(mark))) << shown.toStdString();
    EXPECT_TRUE(part.endsWith(kept.mid(mark + 1))) << shown.toStdString();
    EXPECT_GE(kept.size() - mark - 1, leastEnd) << "its end is kept: " << shown.toStdString();
}
} // namespace

// A device name inside a sentence: only the name is cut, the words around it stay whole, and the
// cut fills the lines it is given; where even a short name leaves no room the message is cut too.
TEST_P(MiddleCutParts, CutsOnlyThePartsAndKeepsTheRestWhole)
{
    const PartCase &c = GetParam();
    const QString before = QString::fromUtf8(c.before);
    const QString name = QString::fromUtf8(c.name);
    const QString between = QString::fromUtf8(c.between);
    const QString message = QString::fromUtf8(c.message);
    const QString after = QString::fromUtf8(c.after);
    const QString text = before + name + between + message + after;
    QList<qsizetype> parts{before.size(), name.size()};
    if (!message.isEmpty())
        parts << before.size() + name.size() + between.size() << message.size();
    const QString marked = wendro::shell::middleCutParts(text, parts, bodyFont(), c.width, c.lines);
    const QString shown = withoutBreakOpportunities(marked);
    const QByteArray cut(c.cut);
    if (cut == "none") {
        EXPECT_EQ(shown.toStdString(), text.toStdString());
        return;
    }
    EXPECT_LE(linesAt(marked, bodyFont(), c.width).size(), c.lines) << marked.toStdString();
    if (cut == "whole") {
        EXPECT_EQ(marked, middleCut(text, bodyFont(), c.width, c.lines));
        return;
    }
    EXPECT_EQ(linesAt(marked, bodyFont(), c.width).size(), c.lines) << "fills its lines: " << marked.toStdString();
    ASSERT_TRUE(shown.startsWith(before)) << shown.toStdString();
    ASSERT_TRUE(shown.endsWith(after)) << shown.toStdString();
    const qsizetype nameEnd = cut == "name" ? shown.size() - after.size() - message.size() - between.size()
                                            : shown.indexOf(between, before.size());
    ASSERT_GT(nameEnd, 0) << shown.toStdString();
    expectCutPart(shown, name, before.size(), nameEnd, cut == "name" ? 2 : 4);
    if (cut == "name") {
        EXPECT_TRUE(shown.endsWith(between + message + after)) << shown.toStdString();
        return;
    }
    // The name keeps its least, eight characters, and the message is cut.
    EXPECT_EQ(nameEnd - before.size(), 9) << shown.toStdString();
    expectCutPart(shown, message, nameEnd + between.size(), shown.size() - after.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MiddleCutParts,
    ::testing::Values(
        PartCase{"Fits", "Sent to ", "Mina", " · 09:05", "", "", 300, 2, "none"},
        PartCase{"FailureKeepsItsBytesAndMessage", "Sent to ", "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                 " · Transferred 5.9 MB/23.7 MB · ", "The local network connection was interrupted.", " · 09:05", 300, 4, "name"},
        PartCase{"ChineseDirectionAfterTheName", "从 ", "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                 " 接收 · 09:05", "", "", 260, 2, "name"},
        PartCase{"OneLine", "Sent to ", "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001", " · 09:05", "", "", 260, 1,
                 "name"},
        PartCase{"ALongMessageIsCutOnceTheNameIsShort", "Sent to ",
                 "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001", " · Transferred 5.9 MB/23.7 MB · ",
                 "The local network connection was interrupted. Make sure both devices are still on the same network and try again.",
                 " · 09:05", 200, 4, "both"},
        PartCase{"NoRoomEvenForTheRest", "Sent to ", "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                 " · Transferred 5.9 MB/23.7 MB of the whole folder with its many files and subfolders · 09:05", "", "", 150, 2,
                 "whole"}),
    [](const auto &info) { return std::string(info.param.label); });

// Parts that are not inside the text one after another (or too short to cut) leave the whole text
// to the cut.
TEST(MiddleCutPartsEdges, PartsOutsideTheTextCutTheWhole)
{
    const QString text = QStringLiteral("a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-summer.tar.gz");
    const QString whole = middleCut(text, bodyFont(), 180, 2);
    for (const QList<qsizetype> &parts : {QList<qsizetype>{}, QList<qsizetype>{-1, 4}, QList<qsizetype>{10, 500},
                                          QList<qsizetype>{text.size(), 1}, QList<qsizetype>{4, 1}, QList<qsizetype>{4},
                                          QList<qsizetype>{20, 10, 25, 10}})
        EXPECT_EQ(wendro::shell::middleCutParts(text, parts, bodyFont(), 180, 2), whole) << parts.size();
}
