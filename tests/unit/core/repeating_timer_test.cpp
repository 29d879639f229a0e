#include "core/repeating_timer.h"

#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wendro::core::QtRepeatingTimer;

namespace {

TEST(QtRepeatingTimer, TicksAgainAndAgainUntilStopped)
{
    QtRepeatingTimer timer;
    int ticks = 0;
    timer.start(5ms, [&] { ++ticks; });
    ASSERT_TRUE(wendro::test::spinUntil([&] { return ticks >= 3; }));
    timer.stop();
    const int stoppedAt = ticks;
    wendro::test::runEventsFor(50);
    EXPECT_EQ(ticks, stoppedAt);
}

TEST(QtRepeatingTimer, StartingAgainReplacesTheTick)
{
    QtRepeatingTimer timer;
    int first = 0;
    int second = 0;
    timer.start(5ms, [&] { ++first; });
    ASSERT_TRUE(wendro::test::spinUntil([&] { return first >= 1; }));
    timer.start(5ms, [&] { ++second; });
    const int firstAtRestart = first;
    ASSERT_TRUE(wendro::test::spinUntil([&] { return second >= 2; }));
    EXPECT_EQ(first, firstAtRestart);
}

TEST(QtRepeatingTimer, ATickMayStopItsTimer)
{
    QtRepeatingTimer timer;
    int ticks = 0;
    timer.start(5ms, [&] {
        ++ticks;
        timer.stop();
    });
    ASSERT_TRUE(wendro::test::spinUntil([&] { return ticks == 1; }));
    wendro::test::runEventsFor(50);
    EXPECT_EQ(ticks, 1);
}

} // namespace
