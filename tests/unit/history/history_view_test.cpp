// The Transfer History page in the whole application root, offscreen: its states, the layouts
// at the breakpoint, the filter tabs and the search field, rows written while it is open, both
// languages, and pictures for people to look at (screenshots/history-*.png).
#include "unit/shell/shell_view_fixture.h"
#include "support/keyboard_walk.h"

#include "core/database/sqlite_database.h"
#include "modules/history/controllers/history_controller.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "support/sqlite_shell.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QtQuickTest/quicktest.h>

using namespace wendro;
using namespace wendro::history;
using wendro::test::await;
using wendro::test::spinUntil;

namespace {

TransferHistoryRecord row(const QString &id, QDateTime completedAt, TransferHistoryResult result, const QString &fileName,
                          const QString &counterparty)
{
    TransferHistoryRecord r;
    r.id = id;
    r.kind = TransferHistoryKind::peerToPeer;
    r.direction = TransferHistoryDirection::send;
    r.result = result;
    r.fileName = fileName;
    r.totalBytes = 24'800'000;
    r.transferredBytes = result == TransferHistoryResult::success ? r.totalBytes : 6'200'000;
    r.counterparty = counterparty;
    r.counterpartyDetail = QStringLiteral("macOS");
    r.startedAt = completedAt.addSecs(-40);
    r.completedAt = completedAt;
    if (result == TransferHistoryResult::failure)
        r.failureCode = QStringLiteral("network_changed");
    return r;
}

// Every page test gets a data folder of its own (the history file and the device directory lie
// there), so that the tests can run side by side.
class HistoryPage : public ::testing::Test, public test::ShellViewFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_home.isValid());
        _previousHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(_home.path()));
        ASSERT_TRUE(SqliteTransferHistoryRepository::defaultFilePath().startsWith(_home.path()));
    }
    void TearDown() override
    {
        stop();
        qputenv("HOME", _previousHome);
    }

    std::shared_ptr<TransferHistoryRepository> repository()
    {
        return core::ServiceRegistry::global().get<TransferHistoryRepository>();
    }
    void write(const TransferHistoryRecord &record) { await(repository()->upsert(record)); }
    // Adds `count` old received rows through the sqlite3 shell, the hour before `now`, one second
    // apart. The repository makes its table on its own thread as it opens: a read through it first
    // makes sure the table is there.
    void addOldRowsWithTheShell(int count, const QDateTime &now)
    {
        (void)await(repository()->loadAll());
        test::sqliteShell(SqliteTransferHistoryRepository::defaultFilePath(),
                          QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                         "INSERT INTO transfer_history SELECT 'old' || i, 'peerToPeer', 'receive', 'success', "
                                         "'filler ' || i || '.bin', 10, 10, 0, 1, 'Desk PC', 'macOS', %2 - i * 1000 - 500, "
                                         "%2 - i * 1000, NULL, NULL, 0, NULL FROM n;")
                              .arg(count)
                              .arg(now.addSecs(-3600).toMSecsSinceEpoch()));
    }

    void enter()
    {
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/history"));
        settle();
        ASSERT_TRUE(spinUntil([&] { return controller() && !controller()->isLoading(); }));
        test::drainEvents();
    }
    HistoryController *controller()
    {
        QQuickItem *page = currentPage();
        return page ? qobject_cast<HistoryController *>(qvariant_cast<QObject *>(page->property("controller"))) : nullptr;
    }
    QString bodyState() { return currentPage()->property("bodyState").toString(); }

    // The list's rows that have a delegate, top to bottom (delegates waiting in the reuse pool
    // are not among them).
    QList<QQuickItem *> items()
    {
        QList<QQuickItem *> shown;
        QQuickItem *list = find(QStringLiteral("history-list"));
        if (!list)
            return shown;
        // The list lays its delegates out when it is polished, before the next frame.
        list->ensurePolished();
        const int count = list->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem *item = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
            if (item)
                shown.append(item);
        }
        return shown;
    }
    QStringList itemIds()
    {
        QStringList ids;
        for (QQuickItem *item : items())
            ids.append(item->property("recordId").toString());
        return ids;
    }
    QQuickItem *itemOf(const QString &id)
    {
        for (QQuickItem *item : items()) {
            if (item->property("recordId").toString() == id)
                return item;
        }
        return nullptr;
    }
    QString textIn(QQuickItem *item, const QString &name) { return text(find(name, item)); }
    QStringList dayLabels()
    {
        if (QQuickItem *list = find(QStringLiteral("history-list")))
            list->ensurePolished();
        QList<QQuickItem *> days;
        for (QQuickItem *item : findAll(QStringLiteral("history-day"))) {
            if (item->isVisible())
                days.append(item);
        }
        std::sort(days.begin(), days.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        QStringList labels;
        for (QQuickItem *day : days)
            labels.append(day->property("section").toString());
        return labels;
    }

    void seedDayOfWork()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QDate today = now.date();
        write(row(QStringLiteral("a"), QDateTime(today, QTime(0, 5)), TransferHistoryResult::success,
                  QStringLiteral("Quarterly report.pdf"), QStringLiteral("Mina's MacBook")));
        write(row(QStringLiteral("b"), QDateTime(today.addDays(-1), QTime(21, 40)), TransferHistoryResult::failure,
                  QStringLiteral("Holiday video.mp4"), QStringLiteral("客厅电脑")));
        write(row(QStringLiteral("c"), QDateTime(today.addDays(-1), QTime(9, 2)), TransferHistoryResult::success,
                  QStringLiteral("旅行照片.zip"), QStringLiteral("书房 iPad")));
    }

private:
    QTemporaryDir _home;
    QByteArray _previousHome;
};

} // namespace

TEST_F(HistoryPage, AnEmptyHistoryShowsTheEmptyCardForTheFilter)
{
    start(QStringLiteral("en"), {1280, 800});
    enter();
    EXPECT_EQ(bodyState(), QStringLiteral("empty"));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-title"))), QStringLiteral("No transfer history"));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-hint"))), QStringLiteral("Transfer records will appear here."));
    click(find(QStringLiteral("history-filter-failure")));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-title"))), QStringLiteral("No incomplete transfers"));
    click(find(QStringLiteral("history-filter-success")));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-title"))), QStringLiteral("No successful transfers"));
    EXPECT_TRUE(items().isEmpty());
}

namespace {
struct BreakpointCase {
    int width;
    bool wide;
};
class HistoryBreakpoint : public HistoryPage, public ::testing::WithParamInterface<BreakpointCase> {};
} // namespace

// 959 is compact (no search field, tabs across the width), 960 wide (the search field at the
// right end, 88-pixel tabs).
TEST_P(HistoryBreakpoint, ChoosesTheLayout)
{
    start(QStringLiteral("en"), {GetParam().width, 800});
    enter();
    QQuickItem *search = find(QStringLiteral("history-search"));
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->isVisible(), GetParam().wide);
    QQuickItem *tabs = find(QStringLiteral("history-tabs"));
    QQuickItem *list = find(QStringLiteral("history-list"));
    ASSERT_NE(tabs, nullptr);
    ASSERT_NE(list, nullptr);
    QQuickItem *all = find(QStringLiteral("history-filter-all"));
    if (GetParam().wide) {
        EXPECT_EQ(search->width(), 260);
        EXPECT_EQ(search->height(), 42);
        EXPECT_EQ(all->width(), 88);
        EXPECT_LT(tabs->width(), 300);
        // The search field ends where the tools row ends.
        QQuickItem *tools = find(QStringLiteral("history-tools"));
        EXPECT_NEAR(search->mapToItem(tools, QPointF(search->width(), 0)).x(), tools->width(), 1);
    } else {
        EXPECT_NEAR(tabs->width(), list->width(), 1);
        EXPECT_NEAR(all->width(), (tabs->width() - 8) / 3, 1);
    }
}
INSTANTIATE_TEST_SUITE_P(Table, HistoryBreakpoint, ::testing::Values(BreakpointCase{959, false}, BreakpointCase{960, true}));

TEST_F(HistoryPage, ListsRowsByDayAndFollowsTheTabsAndTheSearch)
{
    start(QStringLiteral("en"), {1280, 800});
    seedDayOfWork();
    enter();
    ASSERT_EQ(bodyState(), QStringLiteral("list"));
    EXPECT_EQ(itemIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(dayLabels(), (QStringList{QStringLiteral("Today"), QStringLiteral("Yesterday")}));
    QQuickItem *failed = itemOf(QStringLiteral("b"));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(textIn(failed, QStringLiteral("history-item-name")), QStringLiteral("Holiday video.mp4"));
    EXPECT_EQ(textIn(failed, QStringLiteral("history-item-size")), QStringLiteral("24.8 MB"));
    EXPECT_EQ(textIn(failed, QStringLiteral("history-item-time")), QStringLiteral("21:40"));
    EXPECT_EQ(textIn(failed, QStringLiteral("history-item-subtitle")),
              QStringLiteral("Sent to 客厅电脑 · Transferred 6.2 MB/24.8 MB · The local network connection was interrupted. "
                             "Make sure both devices are still on the same network and try again."));
    EXPECT_EQ(find(QStringLiteral("history-item-result"), failed)->property("text").toString(), QStringLiteral("Incomplete"));
    EXPECT_EQ(failed->property("accessibleLabel").toString(), QStringLiteral("Incomplete, Sent, Holiday video.mp4"));

    // The tabs: the chosen one is announced as selected.
    QQuickItem *failureTab = find(QStringLiteral("history-filter-failure"));
    click(failureTab);
    EXPECT_EQ(itemIds(), QStringList{QStringLiteral("b")});
    EXPECT_TRUE(failureTab->property("current").toBool());
    EXPECT_FALSE(find(QStringLiteral("history-filter-all"))->property("current").toBool());

    // The search, in capitals, on the device name; then one that matches nothing.
    click(find(QStringLiteral("history-filter-all")));
    QQuickItem *search = find(QStringLiteral("history-search"));
    search->setProperty("text", QStringLiteral("IPAD"));
    test::drainEvents();
    EXPECT_EQ(itemIds(), QStringList{QStringLiteral("c")});
    search->setProperty("text", QStringLiteral("nothing like it"));
    test::drainEvents();
    EXPECT_EQ(bodyState(), QStringLiteral("empty"));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-title"))), QStringLiteral("No matching results"));
    click(find(QStringLiteral("history-filter-failure")));
    EXPECT_EQ(text(find(QStringLiteral("history-empty-title"))), QStringLiteral("No matching results"));

    // Compact: the stored search text is ignored.
    view().resize(800, 900);
    test::drainEvents();
    EXPECT_EQ(itemIds(), QStringList{QStringLiteral("b")});
    EXPECT_EQ(controller()->searchQuery(), QStringLiteral("nothing like it"));
}

// A row written while the page is open appears at the top; the page never goes back to the
// loading card and the rows already shown keep their delegates.
TEST_F(HistoryPage, ARowWrittenWhileOpenAppearsInPlace)
{
    start(QStringLiteral("en"), {1280, 800});
    seedDayOfWork();
    enter();
    QPointer<QQuickItem> before = itemOf(QStringLiteral("a"));
    ASSERT_TRUE(before);
    QStringList states;

    // Newer than every seeded row also in the first minutes after midnight, when "a" (00:05) is still ahead.
    const QDateTime written = std::max(QDateTime::currentDateTime(), QDateTime(QDate::currentDate(), QTime(0, 6)));
    TransferHistoryRecord link = row(QStringLiteral("local:s:d"), written, TransferHistoryResult::success,
                                     QStringLiteral("Slides.key"), QStringLiteral("Safari"));
    link.kind = TransferHistoryKind::localShare;
    link.counterpartyDetail = QStringLiteral("192.168.1.20");
    write(link);
    ASSERT_TRUE(spinUntil([&] {
        states.append(bodyState());
        return itemIds().size() == 4;
    }));
    EXPECT_FALSE(states.contains(QStringLiteral("loading")));
    EXPECT_EQ(itemIds().first(), QStringLiteral("local:s:d"));
    EXPECT_EQ(itemOf(QStringLiteral("a")), before.data());
    EXPECT_EQ(textIn(itemOf(QStringLiteral("local:s:d")), QStringLiteral("history-item-subtitle")),
              QStringLiteral("Link Sharing · Safari · 192.168.1.20"));
}

namespace {
class HistorySearchTyping : public HistoryPage, public ::testing::WithParamInterface<int> {};
} // namespace

// Typing at an ordinary pace, one key at a time with pauses longer than the search waits for:
// every key narrows the list (the top row among those that leave), a row written meanwhile
// reloads it, and through all of it the field keeps the keyboard and every character. Over a
// short history the rows change at once; over one longer than the model works out at once
// (older rows without a "t" below the named ones), on a worker after the search's pause.
TEST_P(HistorySearchTyping, TheFieldKeepsFocusAndTextWhileTheListFollows)
{
    start(QStringLiteral("en"), {1280, 800});
    const QDateTime now = QDateTime::currentDateTime();
    // Newest first: each key drops rows from the top and the rows that stay change.
    const QStringList names{QStringLiteral("Baseline.xlsx"), QStringLiteral("tools.zip"), QStringLiteral("street map.pdf"),
                            QStringLiteral("trees.png"), QStringLiteral("oak tree.jpg")};
    for (int i = 0; i < names.size(); ++i)
        write(row(QStringLiteral("r%1").arg(i), now.addSecs(-600 - i * 60), TransferHistoryResult::success, names[i],
                  QStringLiteral("Desk PC")));
    const int older = GetParam();
    if (older > 0)
        addOldRowsWithTheShell(older, now);
    enter();
    QQuickItem *list = find(QStringLiteral("history-list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->property("count").toInt(), 5 + older);
    ASSERT_EQ(itemIds().mid(0, 5), (QStringList{QStringLiteral("r0"), QStringLiteral("r1"), QStringLiteral("r2"),
                                                QStringLiteral("r3"), QStringLiteral("r4")}));
    QQuickItem *search = find(QStringLiteral("history-search"));
    ASSERT_NE(search, nullptr);
    click(search);
    ASSERT_TRUE(search->hasActiveFocus());

    const struct {
        char key;
        QStringList ids;
    } steps[] = {
        {'t', {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}},
        {'r', {QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}},
        {'e', {QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}},
        {'e', {QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}},
    };
    QString typed;
    for (const auto &step : steps) {
        typed += QLatin1Char(step.key);
        QTest::keyClick(&view(), step.key);
        ASSERT_TRUE(spinUntil([&] { return itemIds() == step.ids; })) << typed.toStdString() << ": " << itemIds().join(u',').toStdString();
        // Longer than the search waits after a key, so that nothing is left pending.
        wendro::test::runEventsFor(700);
        EXPECT_EQ(itemIds(), step.ids) << typed.toStdString();
        EXPECT_TRUE(search->hasActiveFocus()) << typed.toStdString();
        EXPECT_EQ(search->property("text").toString(), typed);
    }

    // A row that matches arrives on top while the field is in use: the list reloads.
    write(row(QStringLiteral("new"), now, TransferHistoryResult::success, QStringLiteral("Tree house.heic"), QStringLiteral("Desk PC")));
    ASSERT_TRUE(spinUntil([&] { return itemIds().size() == 4; }));
    EXPECT_EQ(itemIds().first(), QStringLiteral("new"));
    EXPECT_TRUE(search->hasActiveFocus());
    // And the keys still reach the field.
    QTest::keyClick(&view(), 's');
    ASSERT_TRUE(spinUntil([&] { return itemIds() == QStringList{QStringLiteral("r3")}; })) << itemIds().join(u',').toStdString();
    EXPECT_TRUE(search->hasActiveFocus());
    EXPECT_EQ(search->property("text").toString(), QStringLiteral("trees"));
    EXPECT_EQ(controller()->searchQuery(), QStringLiteral("trees"));
}
INSTANTIATE_TEST_SUITE_P(Histories, HistorySearchTyping, ::testing::Values(0, 6000),
                         [](const auto &info) { return info.param == 0 ? std::string("Short") : std::string("Long"); });

// In the narrow layout the list is the page: Page Down, Page Up, End and Home move it from
// wherever the focus is on the page, as they scroll every other page.
TEST_F(HistoryPage, PageKeysScrollTheListInTheNarrowLayout)
{
    start(QStringLiteral("en"), {800, 900});
    const QDateTime now = QDateTime::currentDateTime();
    addOldRowsWithTheShell(300, now);
    enter();
    QQuickItem *list = find(QStringLiteral("history-list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->property("count").toInt(), 300);
    find(QStringLiteral("history-filter-all"))->forceActiveFocus(Qt::TabFocusReason);
    const auto key = [&](int k) {
        QTest::keyClick(&view(), Qt::Key(k));
        list->ensurePolished();
        test::drainEvents();
    };
    // The list knows how tall it is once its first rows are laid out.
    ASSERT_TRUE(spinUntil([&] {
        list->ensurePolished();
        return list->property("contentHeight").toDouble() > 3 * list->height();
    }));
    const double top = list->property("contentY").toDouble();
    key(Qt::Key_PageDown);
    const double page = list->property("contentY").toDouble() - top;
    EXPECT_GT(page, list->height() / 2);
    EXPECT_LT(page, list->height());
    key(Qt::Key_End);
    EXPECT_TRUE(spinUntil([&] { list->ensurePolished(); return list->property("atYEnd").toBool(); })) << "End left the list before its end";
    EXPECT_EQ(itemIds().contains(QStringLiteral("old300")), true);
    key(Qt::Key_Home);
    EXPECT_TRUE(spinUntil([&] { list->ensurePolished(); return list->property("atYBeginning").toBool(); })) << "Home left the list below its start";
    key(Qt::Key_PageDown);
    key(Qt::Key_PageUp);
    EXPECT_TRUE(list->property("atYBeginning").toBool());
}

// A history that cannot be read: the error card, whose Retry loads again.
// However many rows the history holds, the scrollbar's thumb stays long enough to see and to
// grab: with 1,000 rows it is no dot.
TEST_F(HistoryPage, TheScrollbarThumbKeepsAGraspableLengthOverALongHistory)
{
    start(QStringLiteral("en"), {1280, 800});
    const QDateTime now = QDateTime::currentDateTime();
    addOldRowsWithTheShell(1000, now);
    enter();
    QQuickItem *list = find(QStringLiteral("history-list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->property("count").toInt(), 1000);
    QQuickItem *bar = find(QStringLiteral("history-scrollbar"));
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    auto *thumb = qvariant_cast<QQuickItem *>(bar->property("contentItem"));
    ASSERT_NE(thumb, nullptr);
    EXPECT_GE(thumb->height(), 40.0) << "the bar is " << bar->height() << " high";
    // Scrolled to the end, the thumb keeps its length and meets the bar's end.
    list->setProperty("contentY", list->property("contentHeight").toDouble());
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    test::drainEvents();
    EXPECT_GE(thumb->height(), 40.0);
    EXPECT_LE(thumb->y() + thumb->height(), bar->height() + 1);
}

TEST_F(HistoryPage, AFailedLoadShowsTheErrorWithRetry)
{
    const QString folder = QFileInfo(SqliteTransferHistoryRepository::defaultFilePath()).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start(QStringLiteral("zh"), {1280, 800});
    enter();
    EXPECT_EQ(bodyState(), QStringLiteral("error"));
    EXPECT_EQ(text(find(QStringLiteral("history-error-text"))), QStringLiteral("无法读取传输记录，请重试"));
    QQuickItem *retry = find(QStringLiteral("history-retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->property("text").toString(), QStringLiteral("重试"));
    QSignalSpy loading(controller(), &HistoryController::isLoadingChanged);
    click(retry);
    ASSERT_TRUE(spinUntil([&] { return loading.count() == 2; }));
    EXPECT_EQ(bodyState(), QStringLiteral("error"));
}

namespace {
struct CompactRowCase {
    const char *label;
    const char *language;
    bool received;
    bool success;
    const char *counterparty;
    // How the shown subtitle ends: the direction (when it ends the subtitle) and the time.
    const char *ending;
    // What follows the name whole when it differs from `ending` (a failure's message cut as
    // well, where even a name cut short leaves it no room); none when it is the whole ending.
    const char *afterName = nullptr;
};
class CompactHistoryRow : public HistoryPage, public ::testing::WithParamInterface<CompactRowCase> {};
} // namespace

// In a narrow window the time follows the subtitle: a long device name is cut in its middle, so
// that the time (and a Chinese "接收" after the name) stays in sight; short subtitles stay whole.
TEST_P(CompactHistoryRow, KeepsItsTimeWithALongDeviceName)
{
    const CompactRowCase &c = GetParam();
    start(QString::fromLatin1(c.language), {420, 800});
    QDateTime at = QDateTime::currentDateTime();
    at.setTime(QTime(9, 5));
    TransferHistoryRecord record = row(QStringLiteral("r"), at, c.success ? TransferHistoryResult::success : TransferHistoryResult::failure,
                                       QStringLiteral("report.bin"), QString::fromUtf8(c.counterparty));
    record.direction = c.received ? TransferHistoryDirection::receive : TransferHistoryDirection::send;
    write(record);
    enter();
    QQuickItem *shown = itemOf(QStringLiteral("r"));
    ASSERT_NE(shown, nullptr);
    QQuickItem *subtitle = find(QStringLiteral("history-item-subtitle"), shown);
    ASSERT_TRUE(subtitle && subtitle->isVisible());
    // The cut follows the width the list's layout gives the row, one event after it; the list may
    // lay its rows out more than once while it fills.
    const auto settled = [&] {
        QQuickTest::qWaitForPolish(&view());
        test::drainEvents();
        return !subtitle->property("truncated").toBool();
    };
    EXPECT_TRUE(spinUntil(settled, 2000)) << "cut at its end: " << text(subtitle).toStdString();
    const QString drawn = text(subtitle);
    const bool longName = qstrlen(c.counterparty) > 40;
    EXPECT_TRUE(drawn.endsWith(QString::fromUtf8(c.ending))) << drawn.toStdString();
    EXPECT_EQ(drawn.contains(QChar(0x2026)), longName) << drawn.toStdString();
    EXPECT_TRUE(drawn.startsWith(c.received ? (QByteArray(c.language) == "zh" ? QStringLiteral("从 ") : QStringLiteral("Received from "))
                                            : (QByteArray(c.language) == "zh" ? QStringLiteral("发送到 ") : QStringLiteral("Sent to "))))
        << drawn.toStdString();
    // Only the name is cut: its end stays, and so does everything after it (a failure's bytes
    // and message included, unless there is no room for the message even beside a name cut short).
    if (longName)
        EXPECT_TRUE(drawn.contains(QString::fromUtf8(c.counterparty).right(4) + QString::fromUtf8(c.afterName ? c.afterName : c.ending)))
            << "the end of the name " << drawn.toStdString();
    if (c.afterName)
        EXPECT_EQ(drawn.count(QChar(0x2026)), 2) << "the name and the message cut: " << drawn.toStdString();
    EXPECT_LE(subtitle->property("lineCount").toInt(), c.success ? 2 : 4);
    const QRectF box = subtitle->mapRectToItem(shown, QRectF(0, 0, subtitle->width(), subtitle->height()));
    QQuickItem *badge = find(QStringLiteral("history-item-result"), shown);
    EXPECT_LE(box.right(), badge->mapToItem(shown, QPointF(0, 0)).x()) << "the subtitle runs under the badge";
}
INSTANTIATE_TEST_SUITE_P(
    Rows, CompactHistoryRow,
    ::testing::Values(
        CompactRowCase{"received_zh", "zh", true, true, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001", " 接收 · 09:05"},
        CompactRowCase{"received_en", "en", true, true, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001", " · 09:05"},
        CompactRowCase{"sent_zh", "zh", false, true, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001", " · 09:05"},
        CompactRowCase{"failed_zh", "zh", false, false, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                       " · 已传 6.2 MB/24.8 MB · 局域网连接已中断，请确认双方仍在同一网络后重试。 · 09:05"},
        CompactRowCase{"failed_received_zh", "zh", true, false, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                       " 接收 · 已传 6.2 MB/24.8 MB · 局域网连接已中断，请确认双方仍在同一网络后重试。 · 09:05"},
        CompactRowCase{"failed_en", "en", false, false, "WendroLabWorkstationSecondFloorBuildServersRoomNumberAlpha0001",
                       " try again. · 09:05", " · Transferred 6.2 MB/24.8 MB · The local"},
        CompactRowCase{"short_zh", "zh", true, true, "书房 iPad", "从 书房 iPad 接收 · 09:05"}),
    [](const auto &info) { return std::string(info.param.label); });

// Chinese texts, and a language change that reaches rows already shown.
TEST_F(HistoryPage, FollowsTheLanguage)
{
    start(QStringLiteral("zh"), {1280, 800});
    seedDayOfWork();
    enter();
    EXPECT_EQ(text(find(QStringLiteral("history-filter-failure"))), QStringLiteral("未完成"));
    EXPECT_EQ(dayLabels(), (QStringList{QStringLiteral("今天"), QStringLiteral("昨天")}));
    QPointer<QQuickItem> shown = itemOf(QStringLiteral("c"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(textIn(shown, QStringLiteral("history-item-subtitle")), QStringLiteral("发送到 书房 iPad"));
    EXPECT_EQ(shown->property("accessibleLabel").toString(), QStringLiteral("成功，发送，旅行照片.zip"));

    await(l10n::AppLocaleController::instance()->setPreference(l10n::AppLocalePreference::english));
    test::drainEvents();
    EXPECT_EQ(text(find(QStringLiteral("history-filter-failure"))), QStringLiteral("Incomplete"));
    EXPECT_EQ(itemOf(QStringLiteral("c")), shown.data());
    EXPECT_EQ(textIn(shown, QStringLiteral("history-item-subtitle")), QStringLiteral("Sent to 书房 iPad"));
    EXPECT_EQ(dayLabels(), (QStringList{QStringLiteral("Today"), QStringLiteral("Yesterday")}));
}

// A received row says where it was saved, in the current language, and keeps both ends of a long
// folder in sight; a sent row, or a received one without that record, says nothing of it.
TEST_F(HistoryPage, AReceivedRowSaysWhereItWasSaved)
{
    start(QStringLiteral("zh"), {1280, 800});
    const QDateTime now = QDateTime::currentDateTime();
    const QString folder = QStringLiteral("/home/mina/Documents/Projects/2024/Quarterly reports/received from the office");
    TransferHistoryRecord received = row(QStringLiteral("r"), now, TransferHistoryResult::success, QStringLiteral("Album"),
                                         QStringLiteral("Mina's MacBook"));
    received.direction = TransferHistoryDirection::receive;
    received.isFolder = true;
    received.fileCount = 12;
    received.savedPath = folder + QStringLiteral("/Album (1)");
    write(received);
    TransferHistoryRecord unknown = received;
    unknown.id = QStringLiteral("u");
    unknown.savedPath.reset();
    write(unknown);
    write(row(QStringLiteral("s"), now.addSecs(-60), TransferHistoryResult::success, QStringLiteral("a.txt"),
              QStringLiteral("Mina's MacBook")));
    enter();
    QPointer<QQuickItem> shown = itemOf(QStringLiteral("r"));
    ASSERT_TRUE(shown);
    QQuickItem *saved = find(QStringLiteral("history-item-saved"), shown);
    ASSERT_TRUE(saved && saved->isVisible());
    EXPECT_EQ(saved->property("wholeName").toString(), QStringLiteral("已保存为 Album (1)，位于 ") + folder);
    EXPECT_EQ(textIn(shown, QStringLiteral("history-item-subtitle")), QStringLiteral("从 Mina's MacBook 接收 · 12 个文件"));
    for (const char *other : {"u", "s"}) {
        QQuickItem *none = find(QStringLiteral("history-item-saved"), itemOf(QString::fromLatin1(other)));
        EXPECT_TRUE(!none || !none->isVisible()) << other;
    }

    await(l10n::AppLocaleController::instance()->setPreference(l10n::AppLocalePreference::english));
    test::drainEvents();
    EXPECT_EQ(saved->property("wholeName").toString(), QStringLiteral("Saved as Album (1) in ") + folder);
    // Cut in its middle, so the name and the folder's start both stay in sight.
    const QString drawn = text(saved);
    EXPECT_TRUE(drawn.startsWith(QStringLiteral("Saved as Album (1) in /home"))) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith(QStringLiteral("office")) || drawn == saved->property("wholeName").toString())
        << drawn.toStdString();
}

namespace {

struct ShotCase {
    const char *name;
    const char *language;
    int width;
    int height;
    bool rows;
};

class HistoryScreenshots : public HistoryPage, public ::testing::WithParamInterface<ShotCase> {
protected:
    static QString outputDir()
    {
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        return dir;
    }
    void seedForPictures()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QDate today = now.date();
        seedDayOfWork();
        TransferHistoryRecord link = row(QStringLiteral("local:s:1"), QDateTime(today, QTime(0, 20)), TransferHistoryResult::success,
                                         QStringLiteral("Product walkthrough.mov"), QStringLiteral("Safari"));
        link.kind = TransferHistoryKind::localShare;
        link.counterpartyDetail = QStringLiteral("192.168.1.20");
        write(link);
        TransferHistoryRecord folder = row(QStringLiteral("folder"), QDateTime(today.addDays(-1), QTime(8, 15)),
                                           TransferHistoryResult::success, QStringLiteral("Design assets"), QStringLiteral("Studio PC"));
        folder.direction = TransferHistoryDirection::receive;
        folder.isFolder = true;
        folder.fileCount = 128;
        write(folder);
        // A failure without a code whose stored text is long.
        TransferHistoryRecord longFailure = row(QStringLiteral("long"), QDateTime(today.addDays(-3), QTime(16, 45)),
                                                TransferHistoryResult::failure, QStringLiteral("Raw footage day 2.braw"),
                                                QStringLiteral("Edit bay"));
        longFailure.failureCode.reset();
        longFailure.failureMessage = QStringLiteral(
            "The receiving device ran out of space while writing the file; free some space on it, check that the "
            "destination folder is still available and writable, then send the file again from the beginning, because "
            "the partial copy was removed (Error code: io; Cannot retry automatically)");
        write(longFailure);
        TransferHistoryRecord old = row(QStringLiteral("old"), QDateTime(QDate(today.year() - 1, 11, 2), QTime(10, 0)),
                                        TransferHistoryResult::success, QStringLiteral("Tax return.pdf"), QStringLiteral("Office laptop"));
        old.direction = TransferHistoryDirection::receive;
        old.savedPath = QStringLiteral("/home/mina/Documents/Finance/2024/Returns and receipts from the office/Tax return (1).pdf");
        write(old);
    }
};

} // namespace

TEST_P(HistoryScreenshots, AreWrittenForPeopleToLookAt)
{
    const ShotCase &c = GetParam();
    start(QString::fromLatin1(c.language), {c.width, c.height});
    if (c.rows)
        seedForPictures();
    enter();
    EXPECT_EQ(bodyState(), c.rows ? QStringLiteral("list") : QStringLiteral("empty"));
    const QImage image = view().grabWindow();
    ASSERT_EQ(image.size(), QSize(c.width, c.height) * view().devicePixelRatio());
    const QString file = QStringLiteral("%1/history-%2-%3-%4x%5.png")
                             .arg(outputDir(), QString::fromLatin1(c.name), QString::fromLatin1(c.language))
                             .arg(c.width)
                             .arg(c.height);
    ASSERT_TRUE(image.save(file));
    test::expectSoundPage(view(), file.section(QLatin1Char('/'), -1));
    test::expectKeyboardWalk(view(), file.section(QLatin1Char('/'), -1));

    // The end of the list, where the long failure is.
    QQuickItem *list = find(QStringLiteral("history-list"));
    const double maxY = list->property("contentHeight").toDouble() - list->height();
    if (c.rows && maxY > 1) {
        list->setProperty("contentY", list->property("originY").toDouble() + maxY);
        wendro::test::runEventsFor(200);
        QString end = file;
        ASSERT_TRUE(view().grabWindow().save(end.replace(QStringLiteral(".png"), QStringLiteral("-end.png"))));
        test::expectSoundPage(view(), end.section(QLatin1Char('/'), -1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HistoryScreenshots,
    ::testing::Values(ShotCase{"rows", "en", 1280, 800, true}, ShotCase{"rows", "zh", 1280, 800, true},
                      ShotCase{"rows", "en", 800, 900, true}, ShotCase{"rows", "zh", 800, 900, true},
                      ShotCase{"empty", "en", 1280, 800, false}, ShotCase{"empty", "zh", 1280, 800, false},
                      ShotCase{"empty", "en", 800, 900, false}, ShotCase{"empty", "zh", 800, 900, false}),
    [](const auto &info) {
        return std::string(info.param.name) + "_" + info.param.language + "_" + std::to_string(info.param.width);
    });
