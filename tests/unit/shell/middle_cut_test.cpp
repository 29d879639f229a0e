#include "shell/middle_cut.h"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

#include <gtest/gtest.h>

using wendro::shell::middleCut;

namespace {

int linesAt(const QString &text, const QFont &font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    return count;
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
    const QString shown = middleCut(name, bodyFont(), c.width, c.lines);
    if (!c.cut) {
        EXPECT_EQ(shown, name);
        return;
    }
    EXPECT_EQ(linesAt(shown, bodyFont(), c.width), c.lines) << "fills its lines and no more: " << shown.toStdString();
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
