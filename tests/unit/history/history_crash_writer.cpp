// A child process for the crash-safety test: writes history rows without end until it is
// killed. It prints "ready" once its in-progress row is on disk, then one line per 100 rows.
#include "core/database/database_worker.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <cstdio>

using namespace wendro;
using namespace wendro::history;

namespace {

// Uses `ms` for both timestamps, the byte count and the file name, so row 250 is "file-250.bin",
// completed 250 ms after the epoch.
TransferHistoryRecord row(const QString &id, qint64 ms, TransferHistoryResult result)
{
    TransferHistoryRecord r;
    r.id = id;
    r.result = result;
    r.fileName = QStringLiteral("file-%1.bin").arg(ms);
    r.totalBytes = 1 << 30;
    r.transferredBytes = ms;
    r.counterparty = QStringLiteral("Desk");
    r.counterpartyDetail = QStringLiteral("Windows");
    r.startedAt = QDateTime::fromMSecsSinceEpoch(ms);
    r.completedAt = QDateTime::fromMSecsSinceEpoch(ms);
    if (result == TransferHistoryResult::failure) {
        r.failureCode = QStringLiteral("app_terminated");
        r.failureMessage = QString(400, u'x');
    }
    return r;
}

// Has no normal end: only an exception from an awaited repository call leaves the loop.
QCoro::Task<void> writeForever(SqliteTransferHistoryRepository *repo)
{
    QCoro::Task<void> begin = repo->beginPeerTransfer(row(QStringLiteral("peer:send:running"), 1, TransferHistoryResult::failure));
    co_await std::move(begin);
    std::printf("ready\n");
    // Piped stdout is normally block-buffered, so without the flush the line could wait in this
    // process and be lost when it is killed.
    std::fflush(stdout);
    for (qint64 n = 1;; ++n) {
        QCoro::Task<void> upsert = repo->upsert(row(QStringLiteral("row-%1").arg(n), n, TransferHistoryResult::success));
        co_await std::move(upsert);
        // Adds 16 bytes a round, so the count reaches the total of 1 << 30 at n = 67108864.
        QCoro::Task<void> progress = repo->updatePeerTransferProgress(QStringLiteral("peer:send:running"), 1 << 30, n * 16);
        co_await std::move(progress);
        // Both awaits of this round are done here, so "300" means the upserts of row-1 to row-300
        // have completed.
        if (n % 100 == 0) {
            std::printf("%lld\n", static_cast<long long>(n));
            std::fflush(stdout);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    auto worker = std::make_shared<core::DatabaseWorker>();
    SqliteTransferHistoryRepository repo(worker, QString::fromLocal8Bit(argv[1]));
    // Starts the writer from inside the event loop, since `QCoreApplication::exit` has no effect
    // before `exec` runs.
    QTimer::singleShot(0, &app, [&repo] {
        // The pointer is a parameter because a coroutine's frame keeps its parameters, while
        // captures would die with this temporary lambda.
        [](SqliteTransferHistoryRepository *repo) -> QCoro::Task<void> {
            // Nothing awaits the returned task, so a failed write has to become an exit code here.
            try {
                co_await writeForever(repo);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "write failed: %s\n", e.what());
                QCoreApplication::exit(1);
            }
        }(&repo);
    });
    return app.exec();
}
