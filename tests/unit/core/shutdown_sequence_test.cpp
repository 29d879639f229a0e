#include "core/errors.h"
#include "core/shutdown_sequence.h"

#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace wendro::core;

namespace {

struct Case {
    const char *name;
    std::vector<bool> fails; // per step
    int expectedFailure;     // index of the step whose failure is the result, -1 for none
};

class ShutdownTable : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownTable, EveryStepRunsAndTheLastFailureIsTheResult)
{
    const Case &c = GetParam();
    ShutdownSequence sequence;
    QStringList ran;
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
        const QString name = QStringLiteral("step%1").arg(i);
        const bool fails = c.fails[i];
        sequence.add(name, [&ran, name, fails]() -> QCoro::Task<void> {
            ran.append(name);
            if (fails)
                throw StateError(name);
            co_return;
        });
    }
    try {
        wendro::test::await(sequence.run());
        EXPECT_EQ(c.expectedFailure, -1) << c.name;
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("step%1").arg(c.expectedFailure)) << c.name;
    }
    EXPECT_EQ(ran.size(), static_cast<qsizetype>(c.fails.size())) << c.name;
    for (qsizetype i = 0; i < ran.size(); ++i)
        EXPECT_EQ(ran[i], QStringLiteral("step%1").arg(i));
}

INSTANTIATE_TEST_SUITE_P(Failures, ShutdownTable,
                         ::testing::Values(Case{"none", {false, false, false, false}, -1},
                                           Case{"first", {true, false, false, false}, 0},
                                           Case{"two", {false, false, true, true}, 3},
                                           Case{"all", {true, true, true, true}, 3},
                                           Case{"middle", {false, true, false, false}, 1}));

// Services fill their slots in whatever order they join; the table decides the running order.
TEST(ShutdownSlots, FilledSlotsRunInTableOrderEmptyOnesAreSkippedAndFailuresDoNotStopTheRest)
{
    ShutdownSequence sequence(QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
    QStringList ran;
    const auto step = [&ran](QString name, bool fails) {
        return [&ran, name, fails]() -> QCoro::Task<void> {
            ran.append(name);
            if (fails)
                throw StateError(name);
            co_return;
        };
    };
    sequence.fill(3, step(QStringLiteral("d"), false));
    sequence.fill(0, step(QStringLiteral("a"), true));
    sequence.fill(2, step(QStringLiteral("c-old"), false));
    sequence.fill(2, step(QStringLiteral("c"), true));
    sequence.add(QStringLiteral("e"), step(QStringLiteral("e"), false));
    EXPECT_THROW(sequence.fill(9, step(QStringLiteral("x"), false)), StateError);

    EXPECT_EQ(sequence.slotNames(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                                 QStringLiteral("d"), QStringLiteral("e")}));
    EXPECT_FALSE(sequence.isFilled(1));
    QStringList filled;
    for (const auto &s : sequence.steps())
        filled.append(s.name);
    EXPECT_EQ(filled, (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")}));
    try {
        wendro::test::await(sequence.run());
        FAIL() << "the sequence succeeded";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("c"));
    }
    EXPECT_EQ(ran, (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("e")}));
}

} // namespace
