// The history page's controller destroyed (or closed, then destroyed) at each wait of its
// operations: a load at the store and at the days made on a worker, a queued load whose turn
// comes after the controller went away, and a change's quick step at the store, at the scan of
// the held rows, at the merge and at the search texts made after it. The store waits at gates
// and the workers at a held thread pool; the controller goes away while the operation waits,
// the gates open, and nothing may crash or touch the freed controller (the address sanitizer
// sees it), and every operation still ends.
#include "modules/history/controllers/history_controller.h"

#include "history_test_support.h"
#include "support/async_test.h"
#include "support/fake_transfer_history_repository.h"
#include "support/gate.h"

#include <QSemaphore>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <tuple>

using namespace wendro;
using namespace wendro::history;
using test::historyRecord;
using test::runEventsFor;
using test::spinUntil;

namespace {

// The in-memory store, whose quick look at a change's rows also waits at a gate.
class GatedHistory : public test::FakeTransferHistoryRepository {
public:
    test::Gate newest;
    // The quick looks asked for, counted before their gate.
    int newestAsked = 0;

    QCoro::Task<std::optional<QList<TransferHistoryRecord>>> loadFinishedSince(QDateTime since) override
    {
        ++newestAsked;
        co_await newest.pass();
        QCoro::Task<std::optional<QList<TransferHistoryRecord>>> read =
            FakeTransferHistoryRepository::loadFinishedSince(std::move(since));
        co_return co_await std::move(read);
    }
};

// Holds the work the controller hands to the global thread pool: the pool gets one thread, and
// each close() queues a job that keeps it until the matching open(). Work queued before a
// close() runs ahead of its job; work queued after waits behind it.
class PoolGate {
public:
    PoolGate() : _threads(pool().maxThreadCount()) { pool().setMaxThreadCount(1); }
    ~PoolGate()
    {
        openAll();
        pool().waitForDone();
        pool().setMaxThreadCount(_threads);
    }
    PoolGate(const PoolGate &) = delete;
    PoolGate &operator=(const PoolGate &) = delete;

    void close()
    {
        auto held = std::make_shared<QSemaphore>();
        _held.push_back(held);
        pool().start([held] { held->acquire(); });
    }
    // Lets the oldest job go.
    void open()
    {
        if (_held.empty())
            return;
        _held.front()->release();
        _held.pop_front();
    }
    void openAll()
    {
        while (!_held.empty())
            open();
    }

private:
    static QThreadPool &pool() { return *QThreadPool::globalInstance(); }
    const int _threads;
    std::deque<std::shared_ptr<QSemaphore>> _held;
};

struct Fixture {
    PoolGate pool;
    std::shared_ptr<GatedHistory> store = std::make_shared<GatedHistory>();
    std::unique_ptr<HistoryController> controller = std::make_unique<HistoryController>(store);
    // Operations the test itself awaits, when the case has them.
    std::vector<QCoro::Task<void>> pending;
    int prepended = 0;

    Fixture()
    {
        store->quick = true;
        QObject::connect(controller.get(), &HistoryController::recordsPrepended, controller.get(), [this] { ++prepended; });
    }

    void write(const QString &id, qint64 completedAtMs) { test::await(store->upsert(historyRecord(id, completedAtMs))); }
    // Started over one row, with its first load ended.
    void startOverOneRow()
    {
        write(QStringLiteral("old"), 1'700'000'000'000);
        test::drainEvents();
        controller->onStart();
        ASSERT_TRUE(spinUntil([&] { return !controller->isLoading() && controller->records().size() == 1; }));
    }
    // A row written elsewhere: its change event starts the quick step, then a load.
    void change() { write(QStringLiteral("new"), 1'700'000'100'000); }
    // A load queued behind everything queued so far, which the test awaits.
    void queueLoad() { pending.push_back(controller->reload()); }
};

struct DestroyedCase {
    const char *name;
    // Starts the operation and waits until it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
};

// Each case twice: destroyed as it waits, and closed first, then destroyed.
class HistoryControllerDestroyedTest : public testing::TestWithParam<std::tuple<DestroyedCase, bool>> {};

TEST_P(HistoryControllerDestroyedTest, AtEachWaitNothingCrashesAndEveryOperationEnds)
{
    const auto &[c, closeFirst] = GetParam();
    Fixture f;
    c.reach(f);
    if (testing::Test::HasFatalFailure())
        return;
    for (const QCoro::Task<void> &task : f.pending)
        ASSERT_FALSE(task.isReady()) << "the operation waits at its step";

    if (closeFirst)
        test::await(f.controller->onClose());
    f.controller.reset();
    f.store->release();
    f.store->newest.open();
    f.pool.openAll();
    runEventsFor(100);
    for (const QCoro::Task<void> &task : f.pending)
        EXPECT_TRUE(spinUntil([&] { return task.isReady(); })) << "an operation never ended";
    EXPECT_TRUE(spinUntil([&] { return f.store->running == 0; })) << "a load of the store never ended";
    EXPECT_EQ(f.store->started, f.store->finished);
}

const DestroyedCase kCases[] = {
    {"LoadAtTheStore",
     [](Fixture &f) {
         f.store->hold();
         f.controller->onStart();
         f.queueLoad();
         ASSERT_TRUE(spinUntil([&] { return f.store->started == 1; }));
     }},
    // The store's load has given its rows; the days are made on a worker that waits.
    {"LoadAtTheDays",
     [](Fixture &f) {
         f.write(QStringLiteral("old"), 1'700'000'000'000);
         f.pool.close();
         f.controller->onStart();
         f.queueLoad();
         ASSERT_TRUE(spinUntil([&] { return f.store->finished == 1; }));
         ASSERT_TRUE(f.controller->isLoading());
     }},
    // The retry's load gets its turn only after the controller went away.
    {"QueuedLoadsWhoseTurnComesLater",
     [](Fixture &f) {
         f.store->hold();
         f.controller->onStart();
         f.controller->requestReload();
         f.controller->requestReload();
         f.queueLoad();
         ASSERT_TRUE(spinUntil([&] { return f.store->started == 1; }));
     }},
    {"ChangeAtTheQuickLook",
     [](Fixture &f) {
         f.startOverOneRow();
         f.store->newest.close();
         f.change();
         ASSERT_TRUE(spinUntil([&] { return f.store->newestAsked == 1; }));
         f.queueLoad();
     }},
    // The rows the quick look gave are compared with the held ones on a worker that waits.
    {"ChangeAtTheScan",
     [](Fixture &f) {
         f.startOverOneRow();
         f.pool.close();
         f.change();
         ASSERT_TRUE(spinUntil([&] { return f.store->newestAsked == 1; }));
         runEventsFor(20);
         f.queueLoad();
         ASSERT_EQ(f.prepended, 0);
     }},
    // The new row was told ahead; the merged copy is made on a worker that waits.
    {"ChangeAtTheMerge",
     [](Fixture &f) {
         f.startOverOneRow();
         f.pool.close();
         f.change();
         ASSERT_TRUE(spinUntil([&] { return f.store->newestAsked == 1; }));
         f.pool.close();
         f.pool.open();
         ASSERT_TRUE(spinUntil([&] { return f.prepended == 1; }));
         f.queueLoad();
         ASSERT_EQ(f.controller->records().size(), 1);
     }},
    // The merged rows are shown; their search texts are made on a worker that waits.
    {"ChangeAtTheSearchTexts",
     [](Fixture &f) {
         f.startOverOneRow();
         f.pool.close();
         f.change();
         ASSERT_TRUE(spinUntil([&] { return f.store->newestAsked == 1; }));
         f.pool.close();
         f.pool.open();
         ASSERT_TRUE(spinUntil([&] { return f.prepended == 1; }));
         f.pool.close();
         f.pool.open();
         ASSERT_TRUE(spinUntil([&] { return f.controller->records().size() == 2; }));
         ASSERT_EQ(f.controller->sharedSearchKeys(), nullptr);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, HistoryControllerDestroyedTest, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<DestroyedCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "AfterTheClose" : "");
                         });

} // namespace
