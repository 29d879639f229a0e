// The history page's controller against the real repository on a temporary file: the load
// chain, the change events, failures, the filter and the search.
#include "history_test_support.h"
#include "support/fake_transfer_history_repository.h"

#include "core/errors.h"
#include "modules/history/bindings/history_binding.h"
#include "modules/history/controllers/history_controller.h"

#include <QSignalSpy>

using namespace wendro;
using namespace wendro::history;
using wendro::test::await;
using wendro::test::historyRecord;
using wendro::test::spinUntil;

namespace {

TransferHistoryRecord named(const QString &id, qint64 completedAtMs, TransferHistoryResult result, const QString &fileName,
                            std::optional<QString> counterparty, std::optional<QString> detail,
                            TransferHistoryKind kind = TransferHistoryKind::peerToPeer)
{
    TransferHistoryRecord r = historyRecord(id, completedAtMs, result);
    r.fileName = fileName;
    r.counterparty = std::move(counterparty);
    r.counterpartyDetail = std::move(detail);
    r.kind = kind;
    return r;
}

QStringList idsOf(const QList<TransferHistoryRecord> &records)
{
    QStringList ids;
    for (const auto &r : records)
        ids.append(r.id);
    return ids;
}

class HistoryControllerTest : public test::HistoryFileFixture {
protected:
    std::shared_ptr<SqliteTransferHistoryRepository> sqlite = open();
    // The real repository, with a count of the loads that run at the same time and a gate that
    // holds loads until it is opened.
    std::shared_ptr<test::FakeTransferHistoryRepository> repo = std::make_shared<test::FakeTransferHistoryRepository>(sqlite);

    void TearDown() override
    {
        controller.reset();
        test::drainEvents();
        if (sqlite->changesOpen()) {
            try {
                await(sqlite->dispose());
            } catch (...) {
            }
        }
    }

    HistoryController &make()
    {
        // Change events of earlier writes arrive before the controller listens.
        test::drainEvents();
        controller = std::make_unique<HistoryController>(repo);
        return *controller;
    }
    HistoryController &started()
    {
        make().onStart();
        EXPECT_TRUE(spinUntil([&] { return !controller->isLoading(); }));
        return *controller;
    }
    void write(const TransferHistoryRecord &record) { await(sqlite->upsert(record)); }

    std::unique_ptr<HistoryController> controller;
};

} // namespace

TEST_F(HistoryControllerTest, StartsLoadingAndEndsEmptyOnAnEmptyFile)
{
    HistoryController &c = make();
    EXPECT_TRUE(c.isLoading());
    EXPECT_TRUE(c.records().isEmpty());
    EXPECT_EQ(c.filter(), HistoryFilter::all);
    EXPECT_EQ(c.searchQuery(), QString());
    EXPECT_FALSE(c.errorMessage());
    c.onStart();
    ASSERT_TRUE(spinUntil([&] { return !c.isLoading(); }));
    EXPECT_TRUE(c.records().isEmpty());
    EXPECT_FALSE(c.errorMessage());
    EXPECT_EQ(repo->started, 1);
}

TEST_F(HistoryControllerTest, LoadsFinishedRowsNewestFirstWithoutRowsInProgress)
{
    write(historyRecord(QStringLiteral("a"), 1'700'000'000'000));
    write(historyRecord(QStringLiteral("b"), 1'700'000'500'000));
    await(sqlite->beginPeerTransfer(historyRecord(QStringLiteral("running"), 1'700'000'900'000)));
    HistoryController &c = started();
    EXPECT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
}

// Rows written while the page is open appear; the rows held stay while the reload runs.
TEST_F(HistoryControllerTest, AChangeEventReloadsAndKeepsTheRowsWhileLoading)
{
    write(historyRecord(QStringLiteral("old"), 1'700'000'000'000));
    HistoryController &c = started();
    QList<int> sizesWhileLoading;
    QObject::connect(&c, &HistoryController::isLoadingChanged, &c, [&] {
        if (c.isLoading())
            sizesWhileLoading.append(int(c.records().size()));
    });
    write(historyRecord(QStringLiteral("new"), 1'700'000'100'000));
    ASSERT_TRUE(spinUntil([&] { return c.records().size() == 2 && !c.isLoading(); }));
    EXPECT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("new"), QStringLiteral("old")}));
    EXPECT_EQ(sizesWhileLoading, QList<int>{1});
    EXPECT_EQ(repo->started, 2);
}

// A change shows the rows completed since the newest one held before everything is read
// again: a rewritten row replaces its old copy, a new one goes on top; the load that follows
// leaves them so. A store without that look waits for the load.
TEST_F(HistoryControllerTest, AChangeShowsItsNewRowsBeforeEverythingIsReadAgain)
{
    write(historyRecord(QStringLiteral("a"), 1'700'000'000'000));
    write(historyRecord(QStringLiteral("b"), 1'700'000'100'000, TransferHistoryResult::failure));
    HistoryController &c = started();
    ASSERT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    repo->quick = true;
    repo->hold();
    write(historyRecord(QStringLiteral("b"), 1'700'000'200'000));
    ASSERT_TRUE(spinUntil([&] { return c.records().size() == 2 && c.records().first().result == TransferHistoryResult::success; }));
    // Shown while the load that follows is still held.
    EXPECT_EQ(repo->running, 1);
    EXPECT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(c.completedDays().size(), 2u);
    repo->release();
    ASSERT_TRUE(spinUntil([&] { return repo->running == 0 && !c.isLoading(); }));

    write(historyRecord(QStringLiteral("c"), 1'700'000'300'000));
    ASSERT_TRUE(spinUntil([&] { return c.records().size() == 3 && !c.isLoading(); }));
    EXPECT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(c.completedDays(), completedDaysOf(c.records()));
    EXPECT_EQ(idsOf(c.visibleRecords(false)), idsOf(c.records()));

    // Without the look, the row waits for the load.
    repo->quick = false;
    const int reads = repo->quickReads;
    repo->hold();
    write(historyRecord(QStringLiteral("d"), 1'700'000'400'000));
    ASSERT_TRUE(spinUntil([&] { return repo->quickReads == reads + 1 && repo->running == 1; }));
    test::drainEvents();
    EXPECT_EQ(c.records().size(), 3);
    repo->release();
    ASSERT_TRUE(spinUntil([&] { return c.records().size() == 4 && !c.isLoading(); }));
}

// Loads never overlap: reloads and change events that arrive while one runs queue behind it,
// in order, and the last one sees the last write.
TEST_F(HistoryControllerTest, AReloadWhileALoadRunsQueuesBehindIt)
{
    write(historyRecord(QStringLiteral("first"), 1'700'000'000'000));
    HistoryController &c = make();
    repo->hold();
    c.onStart();
    test::drainEvents();
    ASSERT_EQ(repo->started, 1);
    ASSERT_EQ(repo->running, 1);

    bool secondDone = false;
    core::runDetached([](HistoryController *c, bool *done) -> QCoro::Task<void> {
        co_await c->reload();
        *done = true;
    }(&c, &secondDone), QStringLiteral("test"));
    write(historyRecord(QStringLiteral("second"), 1'700'000'100'000));
    test::drainEvents();
    // Held behind the first: neither the reload nor the change event has started a load.
    EXPECT_EQ(repo->started, 1);
    EXPECT_TRUE(c.isLoading());
    EXPECT_TRUE(c.records().isEmpty());

    repo->release();
    ASSERT_TRUE(spinUntil([&] { return repo->finished == 3 && !c.isLoading(); }));
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(repo->maxRunning, 1);
    EXPECT_EQ(idsOf(c.records()), (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
}

TEST_F(HistoryControllerTest, AFailingFirstLoadSetsTheErrorAndLeavesNoRows)
{
    // The databases folder cannot be made: a file has its name.
    QFile blocker(dir.path() + QStringLiteral("/databases"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    HistoryController &c = started();
    EXPECT_TRUE(c.records().isEmpty());
    ASSERT_TRUE(c.errorMessage());
    EXPECT_EQ(c.errorMessageText(), QStringLiteral("Cannot load transfer history. Try again."));

    // A new load clears the text while it runs, and sets it again when it fails again.
    QList<std::pair<bool, bool>> loadingAndError;
    QObject::connect(&c, &HistoryController::errorMessageChanged, &c,
                     [&] { loadingAndError.append({c.isLoading(), c.hasError()}); });
    await(c.reload());
    EXPECT_EQ(loadingAndError, (QList<std::pair<bool, bool>>{{true, false}, {true, true}}));
    EXPECT_TRUE(c.hasError());
    EXPECT_FALSE(c.isLoading());
}

TEST_F(HistoryControllerTest, AFailingReloadKeepsTheRowsOfTheLastLoad)
{
    write(historyRecord(QStringLiteral("kept"), 1'700'000'000'000));
    HistoryController &c = started();
    await(sqlite->dispose());
    await(c.reload());
    EXPECT_EQ(idsOf(c.records()), QStringList{QStringLiteral("kept")});
    EXPECT_TRUE(c.hasError());
    EXPECT_FALSE(c.isLoading());
}

// After the close hook a load in flight changes nothing and queued loads do not run.
TEST_F(HistoryControllerTest, CloseDuringALoadLeavesTheStateAlone)
{
    write(historyRecord(QStringLiteral("row"), 1'700'000'000'000));
    HistoryController &c = make();
    repo->hold();
    c.onStart();
    test::drainEvents();
    auto queued = c.reload();
    await(c.onClose());
    repo->release();
    await(std::move(queued));
    EXPECT_TRUE(c.isLoading());
    EXPECT_TRUE(c.records().isEmpty());
    EXPECT_EQ(repo->started, 1);
    // Change events no longer reach it.
    write(historyRecord(QStringLiteral("later"), 1'700'000'100'000));
    test::drainEvents();
    EXPECT_EQ(repo->started, 1);
}

// A controller deleted while its load waits is never touched again.
TEST_F(HistoryControllerTest, DeletedDuringALoad)
{
    make();
    repo->hold();
    controller->onStart();
    test::drainEvents();
    controller.reset();
    repo->release();
    ASSERT_TRUE(spinUntil([&] { return repo->finished == 1; }));
    test::drainEvents();
}

TEST_F(HistoryControllerTest, SelectFilterTakesOnlyTheThreeIndexes)
{
    HistoryController &c = make();
    QSignalSpy changed(&c, &HistoryController::filterChanged);
    for (int index : {3, -1, 0})
        c.selectFilter(index);
    EXPECT_EQ(c.filter(), HistoryFilter::all);
    EXPECT_EQ(changed.count(), 0);
    c.selectFilter(2);
    EXPECT_EQ(c.filter(), HistoryFilter::failure);
    c.selectFilter(1);
    EXPECT_EQ(c.filter(), HistoryFilter::success);
    c.selectFilter(7);
    EXPECT_EQ(c.filter(), HistoryFilter::success);
    EXPECT_EQ(changed.count(), 2);
}

namespace {

struct VisibleCase {
    const char *name;
    int filter;
    const char *query;
    bool applySearch;
    std::vector<const char *> ids;
};

class VisibleRecords : public HistoryControllerTest, public ::testing::WithParamInterface<VisibleCase> {};

} // namespace

// Filter × search: the search looks at the file name, the counterparty and its detail in lower
// case, never at the failure text or the size, and only where the page applies it.
TEST_P(VisibleRecords, FollowFilterAndSearch)
{
    const TransferHistoryResult ok = TransferHistoryResult::success;
    const TransferHistoryResult failed = TransferHistoryResult::failure;
    write(named(QStringLiteral("mac"), 1'700'000'000'000, ok, QStringLiteral("Report.PDF"), QStringLiteral("Mina's laptop"), QStringLiteral("macOS")));
    write(named(QStringLiteral("zh-ok"), 1'699'000'000'000, ok, QStringLiteral("旅行照片.zip"), QStringLiteral("客厅电脑"), QStringLiteral("Windows")));
    write(named(QStringLiteral("zh-fail"), 1'698'000'000'000, failed, QStringLiteral("季度报告.docx"), QStringLiteral("书房 iPad"), QStringLiteral("iOS")));
    write(named(QStringLiteral("link"), 1'697'000'000'000, failed, QStringLiteral("Slides.key"), QStringLiteral("Safari"), QStringLiteral("192.168.1.20"),
                TransferHistoryKind::localShare));
    write(named(QStringLiteral("bare"), 1'696'000'000'000, ok, QStringLiteral("notes.txt"), std::nullopt, std::nullopt));
    HistoryController &c = started();
    const VisibleCase &p = GetParam();
    c.selectFilter(p.filter);
    c.updateSearchQuery(QString::fromUtf8(p.query));
    QStringList expected;
    for (const char *id : p.ids)
        expected.append(QString::fromUtf8(id));
    EXPECT_EQ(idsOf(c.visibleRecords(p.applySearch)), expected);
    // The text is kept as typed.
    EXPECT_EQ(c.searchQuery(), QString::fromUtf8(p.query));
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisibleRecords,
    ::testing::Values(
        VisibleCase{"AllNoSearch", 0, "", true, {"mac", "zh-ok", "zh-fail", "link", "bare"}},
        VisibleCase{"SuccessOnly", 1, "", true, {"mac", "zh-ok", "bare"}},
        VisibleCase{"FailureOnly", 2, "", true, {"zh-fail", "link"}},
        VisibleCase{"DetailInCapitals", 0, "MACOS", true, {"mac"}},
        VisibleCase{"FileNameMixedCase", 0, "report.pdf", true, {"mac"}},
        VisibleCase{"CounterpartyLowerCase", 0, "mina", true, {"mac"}},
        VisibleCase{"ChineseFileName", 0, "照片", true, {"zh-ok"}},
        VisibleCase{"ChineseCounterparty", 0, "书房", true, {"zh-fail"}},
        VisibleCase{"ChineseWithLatinInCapitals", 0, "书房 IPAD", true, {"zh-fail"}},
        VisibleCase{"SurroundingSpaceTrimmed", 0, "  safari \t", true, {"link"}},
        VisibleCase{"LinkShareDetail", 0, "192.168", true, {"link"}},
        VisibleCase{"OnlySpacesIsNoSearch", 2, "   ", true, {"zh-fail", "link"}},
        VisibleCase{"FailureAndSearch", 2, "ios", true, {"zh-fail"}},
        VisibleCase{"SuccessAndSearchOfAFailedRow", 1, "ios", true, {}},
        VisibleCase{"NotTheFailureText", 0, "disk", true, {}},
        VisibleCase{"NotTheFailureCode", 0, "io", true, {"zh-fail"}},
        VisibleCase{"NotTheSize", 0, "1.0 KB", true, {}},
        VisibleCase{"NoMatch", 0, "nothing", true, {}},
        VisibleCase{"CompactLayoutIgnoresTheSearch", 2, "ios", false, {"zh-fail", "link"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The binding registers the controller lazily for the route, made with the registered
// repository; its first look-up starts it and releasing the route closes it.
TEST_F(HistoryControllerTest, TheBindingMakesTheControllerOnFirstLookUpAndReleasesItWithTheRoute)
{
    write(historyRecord(QStringLiteral("row"), 1'700'000'000'000));
    core::ServiceRegistry registry;
    registry.put<TransferHistoryRepository>(repo);
    HistoryBinding::dependencies(registry, QStringLiteral("/history"));
    EXPECT_TRUE(registry.isRegistered<HistoryController>());
    EXPECT_EQ(repo->started, 0);
    auto *made = qobject_cast<HistoryController *>(HistoryBinding::controller(registry));
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !made->isLoading(); }));
    EXPECT_EQ(idsOf(made->records()), QStringList{QStringLiteral("row")});
    EXPECT_EQ(HistoryBinding::controller(registry), made);

    QPointer<HistoryController> guard(made);
    await(registry.releaseRoute(QStringLiteral("/history")));
    EXPECT_FALSE(registry.isRegistered<HistoryController>());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->isClosed());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}
