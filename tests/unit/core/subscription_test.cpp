#include "core/subscription.h"

#include "support/async_test.h"

#include <QObject>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace wendro::core;
using wendro::channel::OneShotEvent;

namespace {

// A producer the test drives: it emits what it is given, waits on `gate` between rounds and
// records how far it got.
struct Script {
    OneShotEvent gate;
    int rounds = 0;
    bool stopped = false;
    bool failAfterFirst = false;
};

Subscription<int> scripted(std::shared_ptr<Script> script)
{
    return subscribe<int>([script](StreamWriter<int> out) -> QCoro::Task<void> {
        for (;;) {
            if (!co_await out.wait(script->gate)) {
                script->stopped = true;
                co_return;
            }
            script->gate = OneShotEvent();
            ++script->rounds;
            if (script->failAfterFirst && script->rounds == 2)
                throw std::runtime_error("stream failed");
            if (!out.deliver(script->rounds)) {
                script->stopped = true;
                co_return;
            }
        }
    });
}

void openGate(Script &script)
{
    OneShotEvent gate = script.gate;
    gate.set({});
}

// A listener loop as services write it: reads until nothing comes, records items, the end and
// the failure.
struct Listened {
    QList<int> items;
    bool ended = false;
    QString error;
};

QCoro::Task<void> listen(Subscription<int> &subscription, std::shared_ptr<Listened> out)
{
    try {
        while (std::optional<int> item = co_await subscription.next())
            out->items.append(*item);
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
    out->ended = true;
}

enum class When { beforeFirstItem, whileWaiting, afterError, afterEnd, byDropping };

struct CancelCase {
    const char *name;
    When when;
    QList<int> expectedItems;
    QString expectedError;
};

class CancelTable : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelTable, EndsTheLoopStopsTheProducerAndLeavesNothingBehind)
{
    const CancelCase &c = GetParam();
    const int before = liveSubscriptions();
    auto script = std::make_shared<Script>();
    script->failAfterFirst = c.when == When::afterError;
    auto listened = std::make_shared<Listened>();
    {
        auto subscription = std::make_unique<Subscription<int>>(scripted(script));
        EXPECT_EQ(liveSubscriptions(), before + 1) << c.name;
        if (c.when == When::beforeFirstItem)
            subscription->cancel();
        runDetached(listen(*subscription, listened), QStringLiteral("test listener"));
        if (c.when != When::beforeFirstItem) {
            openGate(*script);
            EXPECT_EQ(listened->items, QList<int>{1}) << c.name;
        }
        if (c.when == When::afterError || c.when == When::afterEnd)
            openGate(*script);
        // The listener waits in next(); cancelling (or dropping) resumes it at once.
        if (c.when == When::byDropping)
            subscription.reset();
        else if (subscription)
            subscription->cancel();
        EXPECT_TRUE(listened->ended) << c.name;
        if (subscription)
            subscription->cancel(); // a second cancel does nothing
        EXPECT_FALSE(subscription && subscription->isActive()) << c.name;
    }
    EXPECT_EQ(listened->items, c.expectedItems) << c.name;
    EXPECT_EQ(listened->error, c.expectedError) << c.name;
    // The producer saw the cancel and returned without another round.
    if (c.when != When::afterError)
        EXPECT_TRUE(script->stopped) << c.name;
    EXPECT_LE(script->rounds, 2) << c.name;
    openGate(*script);
    EXPECT_LE(script->rounds, 2) << c.name;
    EXPECT_EQ(liveSubscriptions(), before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Subscriptions, CancelTable,
    ::testing::Values(CancelCase{"cancel before the first item", When::beforeFirstItem, {}, {}},
                      CancelCase{"cancel while waiting", When::whileWaiting, {1}, {}},
                      CancelCase{"cancel after an error", When::afterError, {1}, QStringLiteral("stream failed")},
                      CancelCase{"cancel after more items", When::afterEnd, {1, 2}, {}},
                      CancelCase{"drop while waiting", When::byDropping, {1}, {}}));

TEST(Subscription, BufferedItemsArriveInOrderThenTheEndAndTheFailureOnce)
{
    auto subscription = subscribe<int>([](StreamWriter<int> out) -> QCoro::Task<void> {
        out.deliver(1);
        out.deliver(2);
        throw std::runtime_error("broken");
        co_return;
    });
    EXPECT_EQ(wendro::test::await(subscription.next()), std::optional<int>(1));
    EXPECT_EQ(wendro::test::await(subscription.next()), std::optional<int>(2));
    EXPECT_THROW(wendro::test::await(subscription.next()), std::runtime_error);
    EXPECT_EQ(wendro::test::await(subscription.next()), std::nullopt);
    EXPECT_FALSE(subscription.isActive());
}

TEST(Subscription, AssigningAnotherCancelsThePreviousOne)
{
    const int before = liveSubscriptions();
    auto first = std::make_shared<Script>();
    auto second = std::make_shared<Script>();
    Subscription<int> held = scripted(first);
    held = scripted(second);
    EXPECT_TRUE(first->stopped);
    EXPECT_FALSE(second->stopped);
    EXPECT_TRUE(held.isActive());
    held.cancel();
    EXPECT_TRUE(second->stopped);
    EXPECT_EQ(liveSubscriptions(), before);
}

// A producer that follows an inner stream, the way services follow engine streams.
TEST(Subscription, CancellingTheOuterStreamCancelsTheInnerOneAtOnce)
{
    const int before = liveSubscriptions();
    auto inner = std::make_shared<Script>();
    bool innerWasCancelled = false;
    Subscription<int> outer = subscribe<int>([inner, &innerWasCancelled](StreamWriter<int> out) -> QCoro::Task<void> {
        Subscription<int> items = scripted(inner);
        while (std::optional<int> item = co_await out.next(items))
            out.deliver(*item * 10);
        innerWasCancelled = !items.isActive() && inner->stopped;
    });
    auto listened = std::make_shared<Listened>();
    runDetached(listen(outer, listened), QStringLiteral("test listener"));
    openGate(*inner);
    EXPECT_EQ(listened->items, QList<int>{10});
    outer.cancel();
    EXPECT_TRUE(listened->ended);
    EXPECT_TRUE(innerWasCancelled);
    EXPECT_EQ(liveSubscriptions(), before);
}

QCoro::AsyncGenerator<int> countTo(int last, std::shared_ptr<OneShotEvent> gate, std::shared_ptr<bool> finished)
{
    for (int i = 1; i <= last; ++i) {
        if (i > 1) {
            OneShotEvent g = *gate;
            co_await g;
        }
        co_yield i;
    }
    *finished = true;
}

TEST(Subscription, GeneratorStreamsDeliverTheirItemsAndLetGoOnCancel)
{
    const int before = liveSubscriptions();
    auto gate = std::make_shared<OneShotEvent>();
    auto finished = std::make_shared<bool>(false);
    {
        Subscription<int> numbers = subscribeGenerator(countTo(3, gate, finished));
        EXPECT_EQ(wendro::test::await(numbers.next()), std::optional<int>(1));
        numbers.cancel();
        EXPECT_EQ(liveSubscriptions(), before);
    }
    // The generator was waiting for its second item; it is dropped once that one comes.
    gate->set({});
    EXPECT_FALSE(*finished);

    auto open = std::make_shared<OneShotEvent>();
    open->set({});
    Subscription<int> all = subscribeGenerator(countTo(2, open, finished));
    EXPECT_EQ(wendro::test::await(all.next()), std::optional<int>(1));
    EXPECT_EQ(wendro::test::await(all.next()), std::optional<int>(2));
    EXPECT_EQ(wendro::test::await(all.next()), std::nullopt);
    EXPECT_TRUE(*finished);
}

TEST(Subscription, SignalStreamsFollowEmissionsUntilCancelledOrTheSenderIsGone)
{
    const int before = liveSubscriptions();
    auto sender = std::make_unique<QObject>();
    auto names = std::make_shared<QStringList>();
    Subscription<QString> renamed = subscribeSignal<QString>(sender.get(), &QObject::objectNameChanged);
    auto collect = [](Subscription<QString> &renamed, std::shared_ptr<QStringList> out) -> QCoro::Task<void> {
        while (std::optional<QString> name = co_await renamed.next())
            out->append(*name);
    };
    runDetached(collect(renamed, names), QStringLiteral("test listener"));
    sender->setObjectName(QStringLiteral("a"));
    sender->setObjectName(QStringLiteral("b"));
    EXPECT_EQ(*names, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    renamed.cancel();
    sender->setObjectName(QStringLiteral("c"));
    EXPECT_EQ(names->size(), 2);
    EXPECT_EQ(liveSubscriptions(), before);

    Subscription<StreamEvent> untilGone = subscribeSignal(sender.get(), &QObject::objectNameChanged);
    sender->setObjectName(QStringLiteral("d"));
    sender.reset();
    EXPECT_TRUE(wendro::test::await(untilGone.next()).has_value());
    EXPECT_EQ(wendro::test::await(untilGone.next()), std::nullopt);
    EXPECT_FALSE(untilGone.isActive());
    untilGone.cancel();
    EXPECT_EQ(liveSubscriptions(), before);
}

} // namespace
