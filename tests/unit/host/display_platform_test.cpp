// The launch time read from an X11 startup id, and the message that ends that launch.
#include "host/platform/display_platform.h"

#include <gtest/gtest.h>

#include <optional>

using wendro::host::startupIdTime;
using wendro::host::startupRemoveMessage;

namespace {

// The time is what follows the last "_TIME", read as plain decimal digits that must fit 32 bits:
// "a_TIME12_TIME34" gives 34. A sign, a space or a trailing letter voids the whole number, so
// "x_TIME12a" gives nullopt and not 12.
TEST(StartupIdTest, TheLaunchTimeIsTheNumberAfterTheLastTimeMark)
{
    const struct {
        const char *id;
        std::optional<quint32> time;
    } cases[] = {
        {"launcher-1234-host-wendro_TIME5678", 5678u},
        {"a_TIME12_TIME34", 34u},
        {"x_TIME4294967295", 4294967295u},
        {"x_TIME4294967296", std::nullopt}, // beyond an X time
        {"x_TIME0", std::nullopt},          // CurrentTime, not a moment
        {"x_TIME", std::nullopt},
        {"x_TIME12a", std::nullopt},
        {"x_TIME+12", std::nullopt},
        {"x_TIME-12", std::nullopt},
        {"x_TIME 12", std::nullopt},
        {"x_time12", std::nullopt},
        {"1234", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(startupIdTime(QByteArray(c.id)), c.time) << c.id;
}

TEST(StartupIdTest, TheRemoveMessageQuotesOnlyWhatNeedsIt)
{
    // Slash, hyphen and underscore leave the id bare. A space, a double quote or a backslash puts
    // the whole id in quotes, where quote and backslash each get a backslash before them.
    const struct {
        const char *id;
        const char *message;
    } cases[] = {
        {"launcher/wendro-1_TIME5", "remove: ID=launcher/wendro-1_TIME5"},
        {"a\"b", "remove: ID=\"a\\\"b\""},
        {"a\\b", "remove: ID=\"a\\\\b\""},
        {"a b", "remove: ID=\"a b\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(startupRemoveMessage(QByteArray(c.id)), QByteArray(c.message)) << c.id;
}

} // namespace
