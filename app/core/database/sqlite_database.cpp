/*
 * Opens a SQLite file, brings its schema to the wanted version and replaces a file that SQLite
 * finds damaged. openSqliteDatabase prepares the folder and calls openOnce, which configures the
 * connection and migrates in one transaction. A damage error from there leads to moveAside and one
 * more openOnce; other errors go straight to the caller.
 */
#include "core/database/sqlite_database.h"

#include "core/core_logging.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace wendro::core {

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool isDamagedFileError(const SQLite::Exception &error)
{
    // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267,
    // and 267 & 0xff gives 11, SQLITE_CORRUPT.
    const int primary = error.getErrorCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Moves the file and its companions aside under one free name; returns that name.
QString moveAside(const QString &filePath)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = filePath + QStringLiteral(".damaged-") + stamp;
    // The stamp has a resolution of one second, so a second damaged file within that second gets
    // "-2", the next "-3". QFile::rename does not overwrite, so a taken name would make the move
    // fail.
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo::exists(aside + QStringLiteral("-wal")); ++n)
        aside = filePath + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(filePath, aside))
        throw StateError(QStringLiteral("Cannot move the damaged database file aside: ") + filePath);
    // A stale journal must not be replayed into the new file.
    for (const QString suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
        if (QFileInfo::exists(filePath + suffix) && !QFile::rename(filePath + suffix, aside + suffix))
            throw StateError(QStringLiteral("Cannot move the damaged database file aside: ") + filePath + suffix);
    }
    return aside;
}

std::unique_ptr<SQLite::Database> openOnce(const SqliteOpenOptions &options)
{
    const int target = options.schema.version;
    // Another process on the same file (a second instance) is waited for, not failed. The
    // connection is only ever used by the database worker's one thread, so SQLite's own lock per
    // call (taken by every column read of a long result) is left out.
    auto database = std::make_unique<SQLite::Database>(
        options.filePath.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
        kBusyTimeoutMs);
    // SQLite keeps this setting per connection and ignores a change inside a transaction, so it is
    // set on each opening and before the migration.
    database->exec("PRAGMA foreign_keys = ON");
    const int recorded = recordedSchemaVersion(*database);
    if (recorded < 0) {
        database.reset();
        const QString message = QStringLiteral("%1 has schema version %2, which this program does not know")
                                    .arg(QFileInfo(options.filePath).fileName())
                                    .arg(recorded);
        qCWarning(lcDatabase).noquote() << options.logTag
                                        << QStringLiteral("database unavailable: %1; the file is left unchanged path=%2")
                                               .arg(message, options.filePath);
        throw UnknownSchemaVersionError(message, recorded);
    }
    if (recorded > target) {
        database.reset();
        const QString message = QStringLiteral("%1 has schema version %2, newer than version %3 of this program")
                                    .arg(QFileInfo(options.filePath).fileName())
                                    .arg(recorded)
                                    .arg(target);
        qCWarning(lcDatabase).noquote() << options.logTag
                                        << QStringLiteral("database unavailable: %1; the file is left unchanged path=%2")
                                               .arg(message, options.filePath);
        throw DatabaseTooNewError(message, recorded, target);
    }
    {
        // WAL mode is stored in the file, so it is set only after both version checks have passed.
        // It cannot be switched on inside a transaction, and the block ends the statement before
        // one begins.
        SQLite::Statement journal(*database, "PRAGMA journal_mode = WAL");
        journal.executeStep();
    }
    if (recorded != target) {
        SQLite::Transaction transaction(*database, SQLite::TransactionBehavior::EXCLUSIVE);
        // Another process may have migrated while this one waited for the exclusive lock. With
        // target 2 and 1 read before, finding 2 here skips the migration and commits an empty
        // transaction.
        const int current = recordedSchemaVersion(*database);
        // The transaction's destructor rolls back when it was not committed.
        if (current > target) {
            throw DatabaseTooNewError(QStringLiteral("%1 was upgraded to schema version %2 by another program")
                                          .arg(QFileInfo(options.filePath).fileName())
                                          .arg(current),
                                      current, target);
        }
        if (current < 0) {
            throw UnknownSchemaVersionError(QStringLiteral("%1 was given schema version %2 by another program")
                                                .arg(QFileInfo(options.filePath).fileName())
                                                .arg(current),
                                            current);
        }
        if (current != target) {
            options.schema.migrate(*database, current);
            // user_version is part of the transaction, so a rollback undoes it with the migration
            // and the next opening starts again from the old version.
            database->exec("PRAGMA user_version = " + std::to_string(target));
        }
        transaction.commit();
    }
    return database;
}

} // namespace

int recordedSchemaVersion(SQLite::Database &database)
{
    SQLite::Statement query(database, "PRAGMA user_version");
    // A file that never had a version set gives 0, which openOnce passes to migrate as a new file.
    query.executeStep();
    return query.getColumn(0).getInt();
}

std::unique_ptr<SQLite::Database> openSqliteDatabase(const SqliteOpenOptions &options)
{
    const QString folder = QFileInfo(options.filePath).absolutePath();
    if (!QDir().mkpath(folder))
        throw StateError(QStringLiteral("Cannot create the database folder: ") + folder);
    // Unwinding out of openOnce closes its connection before the handler renames the file. Damage
    // met during the migrate step arrives here too.
    try {
        return openOnce(options);
    } catch (const SQLite::Exception &error) {
        if (!isDamagedFileError(error))
            throw;
        const QString aside = moveAside(options.filePath);
        qCWarning(lcDatabase).noquote()
            << options.logTag
            << QStringLiteral("damaged database file moved aside, starting a new one path=%1 aside=%2 error=%3")
                   .arg(options.filePath, aside, QString::fromUtf8(error.what()));
        // Called before the second attempt, so the owner learns the new name even if that attempt
        // fails.
        if (options.movedAside)
            options.movedAside(aside);
    }
    // Outside the try block, so a second damage error reaches the caller instead of moving files
    // again.
    return openOnce(options);
}

QString applicationDatabasePath(const QString &fileName)
{
    // Qt builds this location from the organization and application names, so they must be set
    // before the call. The folder itself is created by openSqliteDatabase.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/databases/") + fileName;
}

} // namespace wendro::core
