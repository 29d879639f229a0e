#include "core/errors.h"
#include "core/serial_chain.h"

#include "support/async_test.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>

using namespace wendro::core;
using namespace std::chrono_literals;

namespace {

using QCoro::sleepFor;

TEST(SerialChain, StepsNeverOverlapAndRunInOrder)
{
    SerialChain chain;
    QStringList log;
    auto step = [&](QString name, int ms) {
        return chain.run([&log, name, ms]() -> QCoro::Task<void> {
            log.append(name + QStringLiteral(":start"));
            co_await sleepFor(std::chrono::milliseconds(ms));
            log.append(name + QStringLiteral(":end"));
        });
    };
    auto a = step(QStringLiteral("a"), 30);
    auto b = step(QStringLiteral("b"), 1);
    auto c = step(QStringLiteral("c"), 10);
    wendro::test::await(chain.idle());
    EXPECT_EQ(log, (QStringList{QStringLiteral("a:start"), QStringLiteral("a:end"), QStringLiteral("b:start"),
                                QStringLiteral("b:end"), QStringLiteral("c:start"), QStringLiteral("c:end")}));
}

TEST(SerialChain, AFailedStepDoesNotStopLaterOnes)
{
    SerialChain chain;
    bool laterRan = false;
    auto failing = chain.run([]() -> QCoro::Task<int> {
        co_await sleepFor(1ms);
        throw StateError(QStringLiteral("boom"));
    });
    auto later = chain.run([&]() -> QCoro::Task<int> {
        laterRan = true;
        co_return 42;
    });
    EXPECT_THROW(wendro::test::await(std::move(failing)), StateError);
    EXPECT_EQ(wendro::test::await(std::move(later)), 42);
    EXPECT_TRUE(laterRan);
}

TEST(SingleFlight, ConcurrentCallersJoinOneRun)
{
    SingleFlight<int> flight;
    int runs = 0;
    auto op = [&]() -> QCoro::Task<int> {
        ++runs;
        co_await sleepFor(20ms);
        co_return runs * 10;
    };
    auto first = flight.run(op);
    auto second = flight.run(op);
    EXPECT_TRUE(flight.isRunning());
    EXPECT_EQ(wendro::test::await(std::move(first)), 10);
    EXPECT_EQ(wendro::test::await(std::move(second)), 10);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(flight.isRunning());
    EXPECT_EQ(wendro::test::await(flight.run(op)), 20) << "a call after the run ends starts a new one";
}

TEST(SingleFlight, JoinedCallersShareTheFailure)
{
    SingleFlight<void> flight;
    auto op = []() -> QCoro::Task<void> {
        co_await sleepFor(5ms);
        throw ArgumentError(QStringLiteral("bad"));
    };
    auto first = flight.run(op);
    auto second = flight.run(op);
    EXPECT_THROW(wendro::test::await(std::move(first)), ArgumentError);
    EXPECT_THROW(wendro::test::await(std::move(second)), ArgumentError);
}

TEST(SingleFlight, ARunOutlivingItsObjectEndsWithoutTouchingIt)
{
    // Run under the address sanitizer this fails on any read of the freed object.
    auto flight = std::make_unique<SingleFlight<int>>();
    auto running = flight->run([]() -> QCoro::Task<int> {
        co_await sleepFor(10ms);
        co_return 7;
    });
    auto joined = flight->run([]() -> QCoro::Task<int> { co_return 0; });
    flight.reset();
    EXPECT_EQ(wendro::test::await(std::move(running)), 7);
    EXPECT_EQ(wendro::test::await(std::move(joined)), 7);
}

TEST(TicketCounter, OnlyTheLatestTicketIsCurrent)
{
    TicketCounter tickets;
    const auto a = tickets.next();
    const auto b = tickets.next();
    EXPECT_FALSE(tickets.isCurrent(a));
    EXPECT_TRUE(tickets.isCurrent(b));
    tickets.invalidate();
    EXPECT_FALSE(tickets.isCurrent(b));
}

} // namespace
