// Opens the Transfer History page over 100,000 history rows in the whole application root and
// measures the time from entering the route to the first frame that shows rows, and the longest
// gap of a 1 ms timer on the UI thread meanwhile; as the baseline, the same query in the sqlite3
// shell on the same file in the same run. Then the longest gap while a new row arrives with the
// page open and the time until the list holds it, the longest gap per key of a search text typed
// until the list shows its rows and the frame times of scrolling through the list. Prints the
// figures and the goals (first frame <= 2 x shell + 100 ms, longest gap on entry < 50 ms, other
// gaps < 16 ms, a new row shown within 100 ms, every scrolling frame <= 16.7 ms) as PASS/BELOW,
// beside the same timer's longest gap with nothing running.
// Usage: history_page_bench [work-folder]   WENDRO_BENCH_ROWS (default 100000), WENDRO_BENCH_ROUNDS (3)
#include "core/preferences_store.h"
#include "core/service_registry.h"
#include "l10n/app_locale_controller.h"
#include "modules/history/controllers/history_records_model.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "root/app_binding.h"
#include "root/my_app.h"
#include "shell/app_navigator.h"
#include "gap_monitor.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

using namespace wendro;

namespace {

const char *const kQuery =
    "SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, is_folder, file_count, "
    "counterparty, counterparty_detail, started_at_ms, completed_at_ms, failure_code, failure_message "
    "FROM transfer_history WHERE +is_in_progress = 0 ORDER BY completed_at_ms DESC;";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer &clock) { return double(clock.nsecsElapsed()) / 1e6; }

void runShell(const QString &path, const QString &sql)
{
    QProcess shell;
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), path, sql});
    if (!shell.waitForFinished(600000) || shell.exitCode() != 0)
        qFatal("sqlite3 failed: %s", shell.readAllStandardError().constData());
}

void spin(const std::function<bool()> &done, int timeoutMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            qFatal("timed out");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

using wendro::bench::GapMonitor;
using wendro::test::runQueueWaitNanos;
using wendro::test::threadCpuNanos;

QQuickItem *findNamed(QQuickItem *scope, const QString &name)
{
    if (!scope)
        return nullptr;
    for (QQuickItem *child : scope->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = findNamed(child, name))
            return found;
    }
    return nullptr;
}

// One application root in a window, over the history file in the given data folder.
class App {
public:
    explicit App(const QString &folder)
    {
        core::ServiceRegistry::global().clear();
        std::shared_ptr<core::PreferencesStore> store;
        QCoro::waitFor([](QString path, std::shared_ptr<core::PreferencesStore> *out) -> QCoro::Task<void> {
            *out = co_await core::PreferencesStore::load(path);
        }(folder + QStringLiteral("/preferences.json"), &store));
        l10n::AppLocaleController::instance()->initialize(store);
        binding = std::make_unique<shell::AppBinding>(store, nullptr, core::ServiceRegistry::global());
        root = std::make_unique<shell::MyApp>(*binding);
        view = std::make_unique<QQuickView>();
        view->resize(1280, 800);
        root->run(view.get());
        view->show();
        spin([&] { return page() && page()->property("currentRoute").toString() == QStringLiteral("/home"); });
        settle(300);
    }
    ~App()
    {
        view.reset();
        root.reset();
        binding.reset();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        core::ServiceRegistry::global().clear();
    }

    QQuickItem *page() { return qvariant_cast<QQuickItem *>(view->rootObject()->property("currentPage")); }
    bool showsRows()
    {
        QQuickItem *p = page();
        return p && p->property("currentRoute").toString() == QStringLiteral("/history") &&
               p->property("bodyState").toString() == QStringLiteral("list");
    }
    void settle(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Waits for the next frame the window puts on screen.
    void nextFrame()
    {
        bool swapped = false;
        QMetaObject::Connection c = QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] { swapped = true; });
        view->update();
        spin([&] { return swapped; });
        QObject::disconnect(c);
    }

    std::unique_ptr<shell::AppBinding> binding;
    std::unique_ptr<shell::MyApp> root;
    std::unique_ptr<QQuickView> view;
};

struct EntryRound {
    double firstFrameMs = 0;
    double longestGapMs = 0;
    double cpuMs = 0;
    double waitMs = 0;
};

// From the call that enters the route to the end of the first frame whose scene showed rows.
EntryRound enterOnce(App &app)
{
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/home"));
    app.settle(300);
    EntryRound round;
    bool rowsInScene = false;
    bool done = false;
    QElapsedTimer clock;
    GapMonitor gaps;
    // The basic render loop renders on this thread: what afterAnimating sees is in the next frame.
    QMetaObject::Connection scene = QObject::connect(app.view.get(), &QQuickWindow::afterAnimating, app.view.get(),
                                                     [&] { rowsInScene = rowsInScene || app.showsRows(); });
    QMetaObject::Connection frame = QObject::connect(app.view.get(), &QQuickWindow::frameSwapped, app.view.get(), [&] {
        if (rowsInScene && !done) {
            done = true;
            round.firstFrameMs = msSince(clock);
            round.longestGapMs = gaps.stop();
            round.cpuMs = gaps.longestCpuMs();
            round.waitMs = gaps.longestWaitMs();
        }
    });
    gaps.start();
    clock.start();
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/history"));
    spin([&] { return done; });
    QObject::disconnect(scene);
    QObject::disconnect(frame);
    return round;
}

int run(const QString &folder, int rowCount, int rounds)
{
    const QString path = history::SqliteTransferHistoryRepository::defaultFilePath();
    if (!path.startsWith(folder))
        qFatal("the history file is not in the work folder: %s", qPrintable(path));
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        // Made by the application, then filled by the shell.
        App app(folder);
        QCoro::waitFor(core::ServiceRegistry::global().get<history::TransferHistoryRepository>()->loadAll());
    }
    runShell(path,
             QStringLiteral(
                 "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                 "INSERT INTO transfer_history SELECT 'peer:send:' || lower(hex(randomblob(16))), "
                 "CASE WHEN i % 7 = 0 THEN 'localShare' ELSE 'peerToPeer' END, CASE WHEN i % 2 = 0 THEN 'send' ELSE 'receive' END, "
                 "CASE WHEN i % 5 = 0 THEN 'failure' ELSE 'success' END, 'Holiday photos ' || i || '.jpg', "
                 "i * 4096, i * 2048, i % 3 = 0, 1 + i % 40, 'Mina''s MacBook Pro', 'macOS', "
                 "CAST(strftime('%s','now') AS INTEGER) * 1000 - i * 60000 - 500, CAST(strftime('%s','now') AS INTEGER) * 1000 - i * 60000, "
                 "CASE WHEN i % 5 = 0 THEN 'network_changed' END, "
                 "CASE WHEN i % 5 = 0 THEN 'The local network connection was interrupted. (Error code: network_changed; Resumable)' END, 0, NULL "
                 "FROM n; COMMIT;")
                 .arg(rowCount));

    std::vector<double> shellMs, startupMs, firstFrames, gaps;
    EntryRound worstEntry;
    App app(folder);
    for (int i = 0; i < rounds; ++i) {
        const EntryRound round = enterOnce(app);
        firstFrames.push_back(round.firstFrameMs);
        gaps.push_back(round.longestGapMs);
        if (round.longestGapMs >= worstEntry.longestGapMs)
            worstEntry = round;

        QElapsedTimer timer;
        timer.start();
        runShell(path, QStringLiteral("SELECT 1;"));
        startupMs.push_back(msSince(timer));
        timer.restart();
        runShell(path, QString::fromLatin1(kQuery));
        shellMs.push_back(msSince(timer));
    }

    // With the page open: a new row arrives (a change event and a reload of every row).
    app.settle(300);
    GapMonitor meter;
    auto repository = core::ServiceRegistry::global().get<history::TransferHistoryRepository>();
    history::TransferHistoryRecord record;
    record.id = QStringLiteral("peer:send:bench");
    record.fileName = QStringLiteral("new arrival.bin");
    record.result = history::TransferHistoryResult::success;
    record.startedAt = QDateTime::currentDateTime();
    record.completedAt = record.startedAt.addSecs(1);
    QQuickItem *list = findNamed(app.page(), QStringLiteral("history-list"));
    const int before = list ? list->property("count").toInt() : 0;
    meter.start();
    QElapsedTimer reloadClock;
    reloadClock.start();
    QCoro::waitFor(repository->upsert(record));
    // From the row's write on, when its change event is due: the write itself is the store's.
    const double writeMs = msSince(reloadClock);
    reloadClock.restart();
    spin([&] { return list && list->property("count").toInt() == before + 1; });
    app.nextFrame();
    const double reloadMs = msSince(reloadClock);
    const double reloadGap = meter.stop();
    const double reloadCpu = meter.longestCpuMs(), reloadWait = meter.longestWaitMs();

    // A search text typed on the wide layout, one character at a time, each key measured until
    // the list holds the rows of the text so far and a frame showed them.
    QQuickItem *search = findNamed(app.page(), QStringLiteral("history-search"));
    auto *rows = app.page() ? app.page()->findChild<history::HistoryRecordsModel *>() : nullptr;
    double searchGap = 0, searchCpu = 0, searchWait = 0;
    double searchShownMs = 0;
    if (search && rows) {
        const QString typed = QStringLiteral("photos 99");
        for (int i = 1; i <= typed.size(); ++i) {
            meter.start();
            QElapsedTimer shown;
            shown.start();
            search->setProperty("text", typed.left(i));
            spin([&] { return !rows->isUpdatePending(); });
            app.nextFrame();
            searchShownMs = std::max(searchShownMs, msSince(shown));
            const double gap = meter.stop();
            if (gap > searchGap) {
                searchGap = gap;
                searchCpu = meter.longestCpuMs();
                searchWait = meter.longestWaitMs();
            }
        }
        search->setProperty("text", QString());
        spin([&] { return !rows->isUpdatePending(); });
        app.settle(100);
    }

    // Scrolling: the list moved by 300 px per frame, and the same frames without moving.
    std::vector<double> moving, still;
    // Of the longest moving frame: the UI thread's wait for a core, and the time it was neither
    // on one nor waiting (blocked). The thread spins between frames, so the rest is CPU time.
    double movingWait = 0, movingBlocked = 0;
    auto moved = [&](const QElapsedTimer &frame, qint64 cpuBefore, qint64 waitBefore) {
        moving.push_back(msSince(frame));
        if (moving.back() >= *std::max_element(moving.begin(), moving.end())) {
            movingWait = double(runQueueWaitNanos() - waitBefore) / 1e6;
            movingBlocked = std::max(0.0, moving.back() - double(threadCpuNanos() - cpuBefore) / 1e6 - movingWait);
        }
    };
    if (list) {
        for (int i = 0; i < 300; ++i) {
            QElapsedTimer frame;
            frame.start();
            const qint64 cpu = threadCpuNanos(), wait = runQueueWaitNanos();
            list->setProperty("contentY", list->property("contentY").toDouble() + 300);
            app.nextFrame();
            moved(frame, cpu, wait);
        }
        for (int i = 0; i < 100; ++i) {
            QElapsedTimer frame;
            frame.start();
            app.nextFrame();
            still.push_back(msSince(frame));
        }
        // A jump deep into the list, as dragging the scroll bar does.
        QElapsedTimer frame;
        frame.start();
        const qint64 cpu = threadCpuNanos(), wait = runQueueWaitNanos();
        list->setProperty("contentY", list->property("contentHeight").toDouble() / 2);
        app.nextFrame();
        moved(frame, cpu, wait);
    }

    // The control: the same timer with nothing to do, as long as an entry took.
    double idleGap = 0, idleCpu = 0, idleWait = 0;
    {
        GapMonitor idle;
        idle.start();
        app.settle(int(median(firstFrames)));
        idleGap = idle.stop();
        idleCpu = idle.longestCpuMs();
        idleWait = idle.longestWaitMs();
    }

    const double shell = median(shellMs);
    const double first = median(firstFrames);
    const double goal = 2 * shell + 100;
    const double longestGap = *std::max_element(gaps.begin(), gaps.end());
    const double longestMoving = moving.empty() ? 0 : *std::max_element(moving.begin(), moving.end());
    const char *const pass = "PASS";
    const char *const below = "BELOW";
    std::printf("rows: %d, rounds: %d, platform: %s\n", rowCount, rounds, qPrintable(QGuiApplication::platformName()));
    std::printf("sqlite3 shell, the page's query to /dev/null: median %.1f ms (process start alone %.1f ms)\n", shell,
                median(startupMs));
    std::printf("entering /history to the first frame with rows: median %.1f ms (rounds:", first);
    for (double v : firstFrames)
        std::printf(" %.1f", v);
    std::printf(")  goal <= 2 x shell + 100 = %.1f ms: %s\n", goal, first <= goal ? pass : below);
    std::printf("longest gap of the UI thread's 1 ms timer meanwhile: %.1f ms (%.1f ms on a core, %.1f ms waiting for "
                "one)  goal < 50 ms: %s\n",
                longestGap, worstEntry.cpuMs, worstEntry.waitMs, longestGap < 50 ? pass : below);
    std::printf("control: longest gap of the same timer with nothing running, as long: %.1f ms "
                "(%.1f ms of it on a core, %.1f ms waiting for one)\n",
                idleGap, idleCpu, idleWait);
    std::printf("a new row while the page is open: longest gap %.1f ms (%.1f ms on a core, %.1f ms waiting for one)  "
                "goal < 16 ms: %s\n",
                reloadGap, reloadCpu, reloadWait, reloadGap < 16 ? pass : below);
    std::printf("a new row while the page is open: on screen %.1f ms after its write (the write took %.1f ms)  "
                "goal <= 100 ms: %s\n",
                reloadMs, writeMs, reloadMs <= 100 ? pass : below);
    std::printf("typing a search text over all rows: longest gap per key %.1f ms (%.1f ms on a core, %.1f ms waiting "
                "for one)  goal < 16 ms: %s; each key's rows on screen within %.1f ms\n",
                searchGap, searchCpu, searchWait, searchGap < 16 ? pass : below, searchShownMs);
    if (!moving.empty())
        std::printf("scrolling 300 px per frame: median %.1f ms, longest %.1f ms per frame (%.1f ms of it waiting for a "
                    "core, %.1f ms blocked)  goal every frame <= 16.7 ms: %s; "
                    "the same frames without moving: median %.1f ms, longest %.1f ms\n",
                    median(moving), longestMoving, movingWait, movingBlocked, longestMoving <= 16.7 ? pass : below,
                    median(still),
                    *std::max_element(still.begin(), still.end()));
    const bool met = first <= goal && longestGap < 50 && reloadGap < 16 && reloadMs <= 100 && searchGap < 16 &&
                     longestMoving <= 16.7;
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Frames are rendered on the UI thread, so that a frame's content is known when it is shown.
    qputenv("QSG_RENDER_LOOP", "basic");
    QTemporaryDir scratch;
    const QString folder = argc > 1 ? QDir(QString::fromLocal8Bit(argv[1])).absolutePath() : scratch.path();
    // The application's data folder (the history file among it) lies in the work folder.
    QStandardPaths::setTestModeEnabled(true);
    qputenv("HOME", QFile::encodeName(folder));
    QGuiApplication app(argc, argv);
    const int rowCount = qEnvironmentVariableIsSet("WENDRO_BENCH_ROWS") ? qEnvironmentVariableIntValue("WENDRO_BENCH_ROWS") : 100000;
    const int rounds = qEnvironmentVariableIsSet("WENDRO_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("WENDRO_BENCH_ROUNDS") : 3;
    return run(folder, rowCount, rounds);
}
