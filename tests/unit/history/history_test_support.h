#pragma once

// Shared pieces of the history tests: a temporary history file, the sqlite3 shell as an
// independent reader, and record factories.
#include "core/database/database_worker.h"
#include "infrastructure/history_store/transfer_history_record.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "support/async_test.h"
#include "support/sqlite_shell.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace wendro::test {

inline history::TransferHistoryRecord historyRecord(const QString &id, qint64 completedAtMs,
                                                    history::TransferHistoryResult result = history::TransferHistoryResult::success)
{
    history::TransferHistoryRecord r;
    r.id = id;
    r.kind = history::TransferHistoryKind::peerToPeer;
    r.direction = history::TransferHistoryDirection::send;
    r.result = result;
    r.fileName = QStringLiteral("photo.jpg");
    r.totalBytes = 1000;
    r.transferredBytes = result == history::TransferHistoryResult::success ? 1000 : 10;
    r.isFolder = false;
    r.fileCount = 1;
    r.counterparty = QStringLiteral("Desk");
    r.counterpartyDetail = QStringLiteral("Windows");
    r.startedAt = QDateTime::fromMSecsSinceEpoch(completedAtMs - 500);
    r.completedAt = QDateTime::fromMSecsSinceEpoch(completedAtMs);
    if (result == history::TransferHistoryResult::failure) {
        r.failureCode = QStringLiteral("io");
        r.failureMessage = QStringLiteral("disk");
    }
    return r;
}

// A history file in a fresh temporary folder ("<tmp>/databases/transfer_history.sqlite3") with
// its own worker.
class HistoryFileFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<core::DatabaseWorker> worker = std::make_shared<core::DatabaseWorker>();

    QString path() const { return dir.path() + QStringLiteral("/databases/transfer_history.sqlite3"); }
    std::shared_ptr<history::SqliteTransferHistoryRepository> open()
    {
        return std::make_shared<history::SqliteTransferHistoryRepository>(worker, path());
    }
    QString shell(const QString &sql) const { return sqliteShell(path(), sql); }
};

} // namespace wendro::test
