#include "shell/format_byte_size.h"

#include <gtest/gtest.h>

#include <limits>

using wendro::shell::formatByteSize;

struct SizeCase {
    qint64 bytes;
    const char *text;
};

class FormatByteSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatByteSize, GivesTheDecimalSizeText)
{
    EXPECT_EQ(formatByteSize(GetParam().bytes).toStdString(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatByteSize,
                         ::testing::Values(
                             SizeCase{0, "0 B"}, SizeCase{999, "999 B"}, SizeCase{-5, "-5 B"},
                             SizeCase{std::numeric_limits<qint64>::min(), "-9223372036854775808 B"},
                             SizeCase{1000, "1.0 KB"},
                             // 1.05 is stored a little above the half: up.
                             SizeCase{1050, "1.1 KB"},
                             // 1.25 is an exact half: up (printf would give 1.2).
                             SizeCase{1250, "1.3 KB"},
                             // 1.45 is stored a little below the half: down.
                             SizeCase{1450, "1.4 KB"},
                             SizeCase{2250, "2.3 KB"},
                             SizeCase{999949, "999.9 KB"},
                             // Rounding does not carry into the next unit.
                             SizeCase{999950, "1000.0 KB"},
                             SizeCase{1234567, "1.2 MB"},
                             SizeCase{1000000000, "1.00 GB"},
                             // 1.125 GB is an exact half at two decimals.
                             SizeCase{1125000000, "1.13 GB"},
                             SizeCase{1000000000000, "1.00 TB"},
                             SizeCase{1500000000000, "1.50 TB"},
                             SizeCase{1000000000000000, "1000.00 TB"},
                             // The largest count stays in TB.
                             SizeCase{std::numeric_limits<qint64>::max(), "9223372.04 TB"}));
