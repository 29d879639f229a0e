#include "modules/peer_transfer/controllers/transfer_speed_meter.h"

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;

namespace {

struct SpeedCase {
    const char *name;
    qint64 startBytes;
    qint64 startMicros;
    qint64 bytes;
    qint64 nowMicros;
    std::optional<double> shown;
    std::optional<double> expected;
};

class TransferSpeedMeterTable : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(TransferSpeedMeterTable, GivesTheSpeedToShow)
{
    const SpeedCase &row = GetParam();
    TransferSpeedMeter meter;
    meter.restart(row.startBytes, row.startMicros);
    const std::optional<double> speed = meter.sample(row.bytes, row.nowMicros, row.shown);
    ASSERT_EQ(speed.has_value(), row.expected.has_value()) << row.name;
    if (speed)
        EXPECT_DOUBLE_EQ(*speed, *row.expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransferSpeedMeterTable,
    ::testing::Values(
        SpeedCase{"first period shown as it is", 0, 0, 1'000'000, 500'000, std::nullopt, 2'000'000.0},
        SpeedCase{"after a zero shown as it is", 0, 0, 500, 1'000'000, 0.0, 500.0},
        SpeedCase{"smoothed against the speed shown", 100, 0, 1'100, 1'000'000, 2'000.0, 0.35 * 2'000.0 + 0.65 * 1'000.0},
        SpeedCase{"nothing moved shows zero at once", 1'000, 0, 1'000, 500'000, 4'000.0, 0.0},
        SpeedCase{"bytes going back count as nothing", 1'000, 0, 400, 500'000, 4'000.0, 0.0},
        SpeedCase{"no time passed gives nothing", 0, 700, 1'000, 700, 4'000.0, std::nullopt},
        SpeedCase{"time going back gives nothing", 0, 700, 1'000, 600, std::nullopt, std::nullopt}));

TEST(TransferSpeedMeter, EachSampleStartsTheNextPeriod)
{
    TransferSpeedMeter meter;
    meter.restart(0, 0);
    EXPECT_DOUBLE_EQ(*meter.sample(1'000, 1'000'000, std::nullopt), 1'000.0);
    EXPECT_DOUBLE_EQ(*meter.sample(4'000, 2'000'000, 1'000.0), 0.35 * 1'000.0 + 0.65 * 3'000.0);
}

TEST(TransferSpeedMeter, APeriodWithNoTimeGoesOn)
{
    TransferSpeedMeter meter;
    meter.restart(0, 1'000);
    EXPECT_FALSE(meter.sample(500, 1'000, std::nullopt).has_value());
    EXPECT_DOUBLE_EQ(*meter.sample(1'000, 1'001'000, std::nullopt), 1'000.0);
}

struct PrefixCase {
    const char *name;
    bool expected;
    bool forgotten;
    // Two byte counts reported at 1 s, whether each was taken as the prefix, and the speed of
    // the period that ends at 6 000 bytes at 2 s.
    qint64 first;
    bool firstTaken;
    bool secondTaken;
    double speed;
};

class ResumedPrefixTable : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ResumedPrefixTable, TheFirstBytesAboveZeroStartTheMeasurement)
{
    const PrefixCase &row = GetParam();
    TransferSpeedMeter meter;
    if (row.expected)
        meter.expectResumedPrefix();
    if (row.forgotten)
        meter.forgetResumedPrefix();
    meter.restart(0, 0);
    EXPECT_EQ(meter.takeResumedPrefix(row.first, 1'000'000), row.firstTaken) << row.name;
    EXPECT_EQ(meter.takeResumedPrefix(5'000, 1'000'000), row.secondTaken) << row.name;
    EXPECT_DOUBLE_EQ(*meter.sample(6'000, 2'000'000, std::nullopt), row.speed) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResumedPrefixTable,
    ::testing::Values(PrefixCase{"not resumed: every byte counts", false, false, 5'000, false, false, 3'000.0},
                      PrefixCase{"resumed: the prefix is not counted, once", true, false, 5'000, true, false, 1'000.0},
                      PrefixCase{"zero bytes are not the prefix", true, false, 0, false, true, 1'000.0},
                      PrefixCase{"forgotten: every byte counts", true, true, 5'000, false, false, 3'000.0}));

} // namespace
