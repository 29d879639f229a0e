// Date skeletons through ICU in both languages.
#include "qstring_printer.h"
#include "l10n/date_patterns.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wendro::l10n {
namespace {

// Checks that DatePatterns turns a skeleton and a language into the expected pattern, and a moment
// into the expected text. One parameterized test runs the table of cases and asks for pattern and
// text separately, so a failure shows which step went wrong. Two further tests cover the local day
// at the end of a year and formatting from several threads at once.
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
    // Built in local time because the formatter shows the local date, so the expected day holds in
    // whatever zone the test runs.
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
    // The same instant held in UTC. West of Greenwich its UTC date can already be 1 January 2024,
    // so the text must come from a conversion back to local time.
    EXPECT_EQ(DatePatterns::format(lateLocal.toUTC(), DatePatterns::kYearMonthDay, u"zh"), u"2023年12月31日");
    EXPECT_TRUE(DatePatterns::format(QDateTime(), DatePatterns::kMonthDay, u"en").isEmpty());
}

// The formatters are kept and shared: threads formatting different days in both languages at
// once each get their own day's text, as one thread alone gets it.
TEST(DatePatternsFormatTest, GivesEachThreadItsOwnDayWhenFormattingAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kDays = 150;
    const QDate first(2023, 1, 1);
    const char16_t *const languages[] = {u"zh", u"en"};
    const char16_t *const skeletons[] = {DatePatterns::kMonthDay, DatePatterns::kYearMonthDay};
    // Thread t owns days t * 150 to t * 150 + 149, so no two threads share a date.
    auto moment = [&](int thread, int day) { return QDateTime(first.addDays(thread * kDays + day), QTime(12, 0)); };
    // Both outer vectors get their full size before any thread starts. Each thread then appends
    // only to its own seen[t], so no lock is needed.
    std::vector<std::vector<QString>> expected(kThreads), seen(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int d = 0; d < kDays; ++d)
            expected[t].push_back(DatePatterns::format(moment(t, d), skeletons[d % 2], languages[t % 2]));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int d = 0; d < kDays; ++d)
                seen[t].push_back(DatePatterns::format(moment(t, d), skeletons[d % 2], languages[t % 2]));
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[t], expected[t]) << "thread " << t;
    // Fixed texts anchor the comparison, which alone would also pass if both passes were wrong in
    // the same way. For thread 1, day 1 the offset is 151 days, which is 1 June.
    EXPECT_EQ(expected[0][0], u"1月1日");
    EXPECT_EQ(expected[1][1], u"Jun 1, 2023");
}

} // namespace
} // namespace wendro::l10n
