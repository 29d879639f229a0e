// Date skeletons through ICU in both languages.
#include "qstring_printer.h"
#include "l10n/date_patterns.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace wendro::l10n {
namespace {

struct PatternCase {
    const char16_t *skeleton;
    const char16_t *language;
    const char *pattern;
    const char *formatted; // 2024-03-05 noon, local time
};

void PrintTo(const PatternCase &c, std::ostream *out)
{
    *out << c.pattern;
}

class DatePatternsTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DatePatternsTest, GivesTheLanguagesPatternAndText)
{
    const PatternCase &c = GetParam();
    EXPECT_EQ(DatePatterns::bestPattern(c.skeleton, c.language), QString::fromUtf8(c.pattern));
    const QDateTime noon(QDate(2024, 3, 5), QTime(12, 0), Qt::LocalTime);
    EXPECT_EQ(DatePatterns::format(noon, c.skeleton, c.language), QString::fromUtf8(c.formatted));
}

INSTANTIATE_TEST_SUITE_P(Skeletons, DatePatternsTest,
                         ::testing::Values(PatternCase{DatePatterns::kMonthDay, u"zh", "M月d日", "3月5日"},
                                           PatternCase{DatePatterns::kYearMonthDay, u"zh", "y年M月d日", "2024年3月5日"},
                                           PatternCase{DatePatterns::kMonthDay, u"en", "MMM d", "Mar 5"},
                                           PatternCase{DatePatterns::kYearMonthDay, u"en", "MMM d, y", "Mar 5, 2024"}));

TEST(DatePatternsFormatTest, UsesTheLocalDayOfTheMoment)
{
    // 23:30 local on the last day of a year: the local date, not the UTC one, is shown.
    const QDateTime lateLocal(QDate(2023, 12, 31), QTime(23, 30), Qt::LocalTime);
    EXPECT_EQ(DatePatterns::format(lateLocal, DatePatterns::kYearMonthDay, u"en"), u"Dec 31, 2023");
    EXPECT_EQ(DatePatterns::format(lateLocal.toUTC(), DatePatterns::kYearMonthDay, u"zh"), u"2023年12月31日");
    EXPECT_TRUE(DatePatterns::format(QDateTime(), DatePatterns::kMonthDay, u"en").isEmpty());
}

} // namespace
} // namespace wendro::l10n
