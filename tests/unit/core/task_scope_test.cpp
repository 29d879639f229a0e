#include "core/errors.h"
#include "core/task_scope.h"

#include "support/async_test.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace wendro::core;
using namespace std::chrono_literals;

namespace {

using QCoro::sleepFor;

// An owner as the application's objects are: a member scope, member coroutines that write the
// owner's state after they resume.
struct Owner {
    TaskScope scope;
    int steps = 0;

    QCoro::Task<void> work(std::chrono::milliseconds ms, int *resumed)
    {
        const TaskScope::Token alive = scope.token();
        co_await sleepFor(ms);
        ++*resumed;
        if (!alive)
            co_return;
        ++steps;
    }
};

TEST(TaskScope, CloseEndsTheTokensAndWaitsForEverySpawnedTask)
{
    Owner owner;
    int resumed = 0;
    owner.scope.spawn(owner.work(30ms, &resumed), QStringLiteral("slow"));
    owner.scope.spawn(owner.work(1ms, &resumed), QStringLiteral("fast"));
    EXPECT_EQ(owner.scope.running(), 2u);
    const TaskScope::Token before = owner.scope.token();
    EXPECT_TRUE(before);

    wendro::test::await(owner.scope.close());

    EXPECT_FALSE(before) << "a token given before close reads false after it";
    EXPECT_FALSE(owner.scope.isOpen());
    EXPECT_EQ(owner.scope.running(), 0u);
    EXPECT_EQ(resumed, 2) << "close completes only after both tasks ended";
    EXPECT_EQ(owner.steps, 0) << "a resumption after close touches nothing of the owner";
}

TEST(TaskScope, ATaskResumingAfterItsOwnerIsDestroyedEndsWithoutTouchingIt)
{
    // Run under the address sanitizer this fails on any write into the freed owner.
    auto owner = std::make_unique<Owner>();
    int resumed = 0;
    owner->scope.spawn(owner->work(10ms, &resumed), QStringLiteral("outlives"));
    owner.reset();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return resumed == 1; }));
}

TEST(TaskScope, CloseWithNothingRunningAndCloseFromTwoWaitersBothComplete)
{
    Owner owner;
    wendro::test::await(owner.scope.close());

    Owner busy;
    int resumed = 0;
    busy.scope.spawn(busy.work(10ms, &resumed), QStringLiteral("work"));
    auto first = busy.scope.close();
    auto second = busy.scope.close();
    wendro::test::await(std::move(first));
    wendro::test::await(std::move(second));
    EXPECT_EQ(resumed, 1);
}

TEST(TaskScope, AFailingTaskIsReportedAndStillCountedAsEnded)
{
    TaskScope scope;
    scope.spawn(
        []() -> QCoro::Task<void> {
            co_await sleepFor(1ms);
            throw StateError(QStringLiteral("expected in this test"));
        }(),
        QStringLiteral("failing"), DetachedFailure::warning);
    wendro::test::await(scope.close());
    EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, ATaskSpawnedAfterCloseIsAwaitedByTheNextClose)
{
    Owner owner;
    wendro::test::await(owner.scope.close());
    int resumed = 0;
    owner.scope.spawn(owner.work(5ms, &resumed), QStringLiteral("late"));
    EXPECT_EQ(owner.scope.running(), 1u);
    wendro::test::await(owner.scope.close());
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(owner.steps, 0);
}

} // namespace
