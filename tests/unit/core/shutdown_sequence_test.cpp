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

} // namespace
