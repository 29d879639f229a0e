// Loads 100,000 transfer history rows with SqliteTransferHistoryRepository::loadAll and, in the
// same run and on the same file, runs the same query in the sqlite3 shell as the baseline.
// While the repository loads, a 1 ms timer on the UI thread records its longest gap, which
// shows whether the UI thread was ever blocked. Prints the medians, their ratio and the goals
// (ratio <= 2, longest gap <= 16 ms) as PASS/BELOW.
// Usage: history_load_bench [work-folder]   WENDRO_BENCH_ROWS (default 100000), WENDRO_BENCH_ROUNDS (5)
#include "core/database/database_worker.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace wendro;
using namespace wendro::history;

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

void runShell(const QString &path, const QString &sql, bool discardOutput)
{
    QProcess shell;
    if (discardOutput)
        shell.setStandardOutputFile(QProcess::nullDevice());
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), path, sql});
    if (!shell.waitForFinished(600000) || shell.exitCode() != 0)
        qFatal("sqlite3 failed: %s", shell.readAllStandardError().constData());
}

struct Round {
    double repositoryMs = 0;
    double longestGapMs = 0;
    double releaseMs = 0;
    qsizetype rows = 0;
};

QCoro::Task<Round> loadOnce(SqliteTransferHistoryRepository &repository)
{
    Round round;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    clock.start();
    ticker.start();
    QList<TransferHistoryRecord> rows;
    {
        QCoro::Task<QList<TransferHistoryRecord>> task = repository.loadAll();
        rows = co_await std::move(task);
        round.repositoryMs = double(clock.nsecsElapsed()) / 1e6;
        round.rows = rows.size();
        // The gap that the timer sees when the result arrives, including the delivery itself.
        longestGap = std::max(longestGap, clock.nsecsElapsed() - lastTick);
        round.longestGapMs = double(longestGap) / 1e6;
        ticker.stop();
    }
    // This coroutine was resumed inside the delivery of the result, whose slot shares the list
    // until the delivery ends; once back from the event loop, the release below is the one that
    // frees the records.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!rows.isDetached())
        qFatal("the loaded list is still shared after its delivery");
    // Letting the list go is the caller's cost, shown apart.
    QElapsedTimer release;
    release.start();
    rows = {};
    round.releaseMs = double(release.nsecsElapsed()) / 1e6;
    co_return round;
}

// The same timer over the same length of time with nothing to do: what the machine's own
// scheduling costs the UI thread, the control for the gap above.
QCoro::Task<double> idleGap(double durationMs)
{
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    clock.start();
    ticker.start();
    co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(durationMs)));
    co_return double(longestGap) / 1e6;
}

QCoro::Task<int> run(QString folder, int rowCount, int rounds)
{
    const QString path = folder + QStringLiteral("/databases/transfer_history.sqlite3");
    auto worker = std::make_shared<core::DatabaseWorker>();
    SqliteTransferHistoryRepository repository(worker, path);
    {
        // Creates the file with its schema.
        QCoro::Task<int> task = repository.recoverInterruptedPeerTransfers(QDateTime::currentDateTime(),
                                                                          QStringLiteral("x"), QStringLiteral("y"));
        co_await std::move(task);
    }
    runShell(path,
             QStringLiteral(
                 "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                 "INSERT INTO transfer_history SELECT 'peer:send:' || lower(hex(randomblob(16))), "
                 "CASE WHEN i % 7 = 0 THEN 'localShare' ELSE 'peerToPeer' END, CASE WHEN i % 2 = 0 THEN 'send' ELSE 'receive' END, "
                 "CASE WHEN i % 5 = 0 THEN 'failure' ELSE 'success' END, 'Holiday photos ' || i || '.jpg', "
                 "i * 4096, i * 4096, i % 3 = 0, 1 + i % 40, 'Mina''s MacBook Pro', 'macOS', "
                 "1700000000000 + i * 1000, 1700000000000 + i * 1000 + 500, "
                 "CASE WHEN i % 5 = 0 THEN 'network_changed' END, "
                 "CASE WHEN i % 5 = 0 THEN 'The local network connection was interrupted. (Error code: network_changed; Resumable)' END, 0, NULL "
                 "FROM n; COMMIT;")
                 .arg(rowCount),
             true);

    std::vector<double> repositoryMs, shellMs, startupMs, gaps, releases, idleGaps;
    for (int i = 0; i < rounds; ++i) {
        QCoro::Task<Round> task = loadOnce(repository);
        const Round round = co_await std::move(task);
        if (round.rows != rowCount)
            qFatal("loadAll returned %lld rows, expected %d", static_cast<long long>(round.rows), rowCount);
        repositoryMs.push_back(round.repositoryMs);
        gaps.push_back(round.longestGapMs);
        releases.push_back(round.releaseMs);
        QCoro::Task<double> idle = idleGap(round.repositoryMs);
        idleGaps.push_back(co_await std::move(idle));

        QElapsedTimer timer;
        timer.start();
        runShell(path, QStringLiteral("SELECT 1;"), true);
        startupMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        runShell(path, QString::fromLatin1(kQuery), true);
        shellMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    {
        QCoro::Task<void> task = repository.dispose();
        co_await std::move(task);
    }
    const double repo = median(repositoryMs);
    const double shell = median(shellMs);
    const double longestGap = *std::max_element(gaps.begin(), gaps.end());
    const double ratio = repo / shell;
    std::printf("rows: %d, rounds: %d\n", rowCount, rounds);
    std::printf("loadAll (repository, to records on the UI thread): median %.1f ms\n", repo);
    std::printf("sqlite3 shell, same query to /dev/null:              median %.1f ms (process start alone %.1f ms)\n", shell,
                median(startupMs));
    std::printf("ratio repository/shell: %.2f  goal <= 2.00: %s\n", ratio, ratio <= 2.0 ? "PASS" : "BELOW");
    std::printf("longest gap of the UI thread's 1 ms timer while loadAll ran: %.1f ms  goal <= 16 ms: %s\n", longestGap,
                longestGap <= 16.0 ? "PASS" : "BELOW");
    std::printf("control: longest gap of the same timer with nothing running, as long: %.1f ms\n",
                *std::max_element(idleGaps.begin(), idleGaps.end()));
    std::printf("(not part of loadAll) freeing the %d records on the caller's thread: median %.1f ms\n", rowCount,
                median(releases));
    co_return (ratio <= 2.0 && longestGap <= 16.0) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : scratch.path();
    const int rowCount = qEnvironmentVariableIsSet("WENDRO_BENCH_ROWS") ? qEnvironmentVariableIntValue("WENDRO_BENCH_ROWS") : 100000;
    const int rounds = qEnvironmentVariableIsSet("WENDRO_BENCH_ROUNDS") ? qEnvironmentVariableIntValue("WENDRO_BENCH_ROUNDS") : 5;
    int result = 1;
    QTimer::singleShot(0, &app, [&] {
        [](QString folder, int rows, int rounds, int *result) -> QCoro::Task<void> {
            QCoro::Task<int> task = run(folder, rows, rounds);
            *result = co_await std::move(task);
            QCoreApplication::quit();
        }(folder, rowCount, rounds, &result);
    });
    app.exec();
    return result;
}
