#pragma once

// Shared pieces of the history tests: a temporary history file, the sqlite3 shell as an
// independent reader, and record factories.
#include "core/database/database_worker.h"
#include "modules/history/domain/transfer_history_record.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "support/async_test.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace wendro::test {

// Runs the sqlite3 shell on `path` with `sql` and gives its standard output, trimmed. A shell
// that fails makes the calling test fail.
inline QString sqliteShell(const QString &path, const QString &sql)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), path});
    shell.write(sql.toUtf8());
    shell.closeWriteChannel();
    EXPECT_TRUE(shell.waitForFinished(30000));
    const QString err = QString::fromUtf8(shell.readAllStandardError());
    EXPECT_EQ(shell.exitCode(), 0) << err.toStdString();
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

inline QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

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
