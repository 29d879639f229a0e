// The first window fits the screen it opens on, frame included.
#include "host/main_window.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    const char *name;
    QRect available;
    QSize expected;
};

class InitialWindowSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InitialWindowSize, FitsTheAvailableAreaWithItsFrame)
{
    const SizeCase &c = GetParam();
    const QSize size = wendro::host::initialWindowSize(c.available);
    EXPECT_EQ(size, c.expected);
    // The frame allowance is 32 by 64 pixels and the smallest window 360 by 480, so the fit is
    // only checked from 392 by 544 up. On a 320 by 400 screen the minimum wins and the window is
    // larger than the screen.
    if (c.available.width() >= 360 + 32 && c.available.height() >= 480 + 64) {
        EXPECT_LE(size.width() + 32, c.available.width());
        EXPECT_LE(size.height() + 64, c.available.height());
    }
}

// Expected sizes are the smaller of 1280x800 and the area less the frame: 1366x736 gives 1280
// wide, since 1334 is more, and 736 - 64 = 672 high. An empty rectangle gives the full default
// size. The case names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Screens, InitialWindowSize,
    ::testing::Values(SizeCase{"fullHd", QRect(0, 0, 1920, 1080), QSize(1280, 800)},
                      SizeCase{"fullHdBelowAPanel", QRect(0, 27, 1920, 1053), QSize(1280, 800)},
                      SizeCase{"exactly1280x800", QRect(0, 0, 1280, 800), QSize(1248, 736)},
                      SizeCase{"laptop1366x768BelowAPanel", QRect(0, 32, 1366, 736), QSize(1280, 672)},
                      SizeCase{"small800x600", QRect(0, 0, 800, 600), QSize(768, 536)},
                      SizeCase{"smallerThanTheMinimum", QRect(0, 0, 320, 400), QSize(360, 480)},
                      SizeCase{"unknownScreen", QRect(), QSize(1280, 800)}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

} // namespace
