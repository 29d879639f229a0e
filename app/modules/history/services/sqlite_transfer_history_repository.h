#pragma once

// The transfer history in "<application data>/databases/transfer_history.sqlite3", schema
// version 2. Every statement runs on the shared database worker with its values bound as
// parameters; results come back to the UI thread.
// QCoro first: moc cannot read <coroutine> unless QCoro included it.
#include <QCoroTask>

#include "core/database/database_worker.h"
#include "core/database/sqlite_store.h"
#include "infrastructure/history_store/transfer_history_repository.h"

#include <memory>
#include <optional>

namespace wendro::core {
struct SqliteSchema;
}

namespace wendro::history {

class SqliteTransferHistoryRepository : public TransferHistoryRepository {
    Q_OBJECT
public:
    static constexpr int kSchemaVersion = 3;
    static constexpr const char *kFileName = "transfer_history.sqlite3";

    // `filePath` is where the file lies; by default in the application's databases folder.
    explicit SqliteTransferHistoryRepository(std::shared_ptr<core::DatabaseWorker> worker,
                                             QString filePath = defaultFilePath());
    ~SqliteTransferHistoryRepository() override;

    static QString defaultFilePath();
    // The creation (from version 0) and the upgrade (from version 1) of the file.
    static core::SqliteSchema schema();
    static QString disposedMessage() { return QStringLiteral("Transfer history repository has been disposed"); }

    QCoro::Task<void> upsert(TransferHistoryRecord record) override;
    QCoro::Task<void> beginPeerTransfer(TransferHistoryRecord record) override;
    QCoro::Task<void> updatePeerTransferProgress(QString id, std::int64_t totalBytes,
                                                 std::int64_t transferredBytes) override;
    QCoro::Task<void> discardPeerTransfer(QString id) override;
    QCoro::Task<int> recoverInterruptedPeerTransfers(QDateTime now, QString failureCode,
                                                     QString failureMessage) override;
    QCoro::Task<QList<TransferHistoryRecord>> loadAll() override;
    QCoro::Task<std::optional<QList<TransferHistoryRecord>>> loadFinishedSince(QDateTime since) override;
    QCoro::Task<void> dispose() override;

    bool changesOpen() const override { return _store.changesOpen(); }
    const QString &filePath() const { return _store.filePath(); }

private:
    QCoro::Task<void> write(TransferHistoryRecord record, bool inProgress);
    // The finished rows of `sql`, whose one parameter (if any) is `since` in milliseconds.
    // The rows of `sql` (bound to `since` when given) that make records; `countSql`, when given,
    // counts them first, so that the list is made as long at once.
    QCoro::Task<QList<TransferHistoryRecord>> loadRows(const char *sql, std::optional<std::int64_t> since,
                                                       const char *countSql);

    core::SqliteStore _store;
};

} // namespace wendro::history
