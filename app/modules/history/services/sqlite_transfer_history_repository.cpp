#include "modules/history/services/sqlite_transfer_history_repository.h"

#include "core/database/sqlite_database.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wendro::history {

// Calls that take objects by value are made in a statement of their own and their task awaited
// after: g++ 12 destroys such arguments twice when the call sits inside a co_await expression.

namespace {

const char *const kCreateTable =
    "CREATE TABLE transfer_history ("
    "id TEXT PRIMARY KEY NOT NULL, "
    "kind TEXT NOT NULL CHECK (kind IN ('peerToPeer', 'localShare')), "
    "direction TEXT NOT NULL CHECK (direction IN ('send', 'receive')), "
    "result TEXT NOT NULL CHECK (result IN ('success', 'failure')), "
    "file_name TEXT NOT NULL, "
    "total_bytes INTEGER NOT NULL, "
    "transferred_bytes INTEGER NOT NULL, "
    "is_folder INTEGER NOT NULL CHECK (is_folder IN (0, 1)), "
    "file_count INTEGER NOT NULL, "
    "counterparty TEXT, "
    "counterparty_detail TEXT, "
    "started_at_ms INTEGER NOT NULL, "
    "completed_at_ms INTEGER NOT NULL, "
    "failure_code TEXT, "
    "failure_message TEXT, "
    "is_in_progress INTEGER NOT NULL DEFAULT 0 CHECK (is_in_progress IN (0, 1)), "
    "saved_path TEXT)";
const char *const kCreateCompletedAtIndex =
    "CREATE INDEX transfer_history_completed_at_idx ON transfer_history (completed_at_ms DESC)";
const char *const kCreateResultIndex =
    "CREATE INDEX transfer_history_result_idx ON transfer_history (result, completed_at_ms DESC)";
const char *const kCreateInProgressIndex =
    "CREATE INDEX transfer_history_in_progress_idx ON transfer_history (is_in_progress)";
const char *const kAddInProgressColumn =
    "ALTER TABLE transfer_history ADD COLUMN is_in_progress INTEGER NOT NULL DEFAULT 0 "
    "CHECK (is_in_progress IN (0, 1))";
const char *const kAddSavedPathColumn = "ALTER TABLE transfer_history ADD COLUMN saved_path TEXT";

const char *const kUpsert =
    "INSERT OR REPLACE INTO transfer_history (id, kind, direction, result, file_name, total_bytes, "
    "transferred_bytes, is_folder, file_count, counterparty, counterparty_detail, started_at_ms, "
    "completed_at_ms, failure_code, failure_message, saved_path, is_in_progress) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char *const kUpdateProgress =
    "UPDATE transfer_history SET transferred_bytes = ?, total_bytes = ? WHERE id = ? AND is_in_progress = 1";
const char *const kDiscard = "DELETE FROM transfer_history WHERE id = ? AND is_in_progress = 1";
const char *const kRecover =
    "UPDATE transfer_history SET result = ?, completed_at_ms = ?, failure_code = ?, failure_message = ?, "
    "is_in_progress = 0 WHERE is_in_progress = 1";
// Both reads keep the planner off the in-progress index with a unary plus: through it, SQLite
// would read every finished row and then sort them all, where the completion index hands them
// over in order (and, from a time on, just the few rows at its top).
const char *const kLoadAll =
    "SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, is_folder, file_count, "
    "counterparty, counterparty_detail, started_at_ms, completed_at_ms, failure_code, failure_message, saved_path "
    "FROM transfer_history WHERE +is_in_progress = 0 ORDER BY completed_at_ms DESC";
const char *const kCountFinished = "SELECT count(*) FROM transfer_history WHERE is_in_progress = 0";
const char *const kLoadSince =
    "SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, is_folder, file_count, "
    "counterparty, counterparty_detail, started_at_ms, completed_at_ms, failure_code, failure_message, saved_path "
    "FROM transfer_history WHERE +is_in_progress = 0 AND completed_at_ms >= ? ORDER BY completed_at_ms DESC";

// The position of a column in kTransferHistoryColumns (and so in the read's row).
constexpr std::size_t columnIndex(std::string_view name)
{
    return std::size_t(std::find(kTransferHistoryColumns.begin(), kTransferHistoryColumns.end(), name)
                       - kTransferHistoryColumns.begin());
}

// The columns whose texts repeat from row to row.
constexpr std::array<std::size_t, 7> kRepeatedColumns = {
    columnIndex("kind"),         columnIndex("direction"),           columnIndex("result"),
    columnIndex("counterparty"), columnIndex("counterparty_detail"), columnIndex("failure_code"),
    columnIndex("failure_message")};
static_assert(std::ranges::all_of(kRepeatedColumns, [](std::size_t i) { return i < kTransferHistoryColumns.size(); }));

void bindValue(SQLite::Statement &statement, int index, const SqlValue &value)
{
    if (const auto *integer = std::get_if<std::int64_t>(&value))
        statement.bind(index, *integer);
    else if (const auto *real = std::get_if<double>(&value))
        statement.bind(index, *real);
    else if (const auto *text = std::get_if<QString>(&value))
        statement.bind(index, text->toStdString());
    else if (const auto *blob = std::get_if<QByteArray>(&value))
        statement.bind(index, blob->constData(), int(blob->size()));
    else
        statement.bind(index);
}

// The value of a column of the statement's current row.
SqlValue columnValue(sqlite3_stmt *statement, int index)
{
    switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
        return std::int64_t(sqlite3_column_int64(statement, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, index);
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, index));
        return QString::fromUtf8(text, sqlite3_column_bytes(statement, index));
    }
    case SQLITE_BLOB: {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, index));
        return QByteArray(data, sqlite3_column_bytes(statement, index));
    }
    default:
        return std::monostate();
    }
}

// A prepared statement read through its own handle: a column read through SQLite::Column
// costs a shared pointer's two atomic counts, fifteen times a row.
class PreparedStatement {
public:
    PreparedStatement(SQLite::Database &database, const char *sql) : _connection(database.getHandle())
    {
        sqlite3_stmt *prepared = nullptr;
        check(sqlite3_prepare_v2(_connection, sql, -1, &prepared, nullptr));
        _statement.reset(prepared);
    }

    sqlite3_stmt *handle() const { return _statement.get(); }
    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(handle(), index, value)); }

    // True with a row to read, false once the statement is done.
    bool step()
    {
        const int code = sqlite3_step(handle());
        if (code == SQLITE_ROW)
            return true;
        if (code != SQLITE_DONE)
            throw SQLite::Exception(_connection, code);
        return false;
    }

private:
    void check(int code) const
    {
        if (code != SQLITE_OK)
            throw SQLite::Exception(_connection, code);
    }

    struct Finalize {
        void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
    };
    sqlite3 *_connection;
    std::unique_ptr<sqlite3_stmt, Finalize> _statement;
};

// Makes room for `count` records. A long list's block is offered to the kernel for transparent
// huge pages before it is first written: filling it then takes a page fault per 2 MiB instead
// of one per 4 KiB, which is most of the cost of a long history's memory.
void reserveRecords(QList<TransferHistoryRecord> &records, qsizetype count)
{
    records.reserve(count);
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(records.data());
    const std::uintptr_t end = begin + std::uintptr_t(records.capacity()) * sizeof(TransferHistoryRecord);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = end & ~(kHugePage - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE); // advice only: ignored where not offered
#endif
}

// The texts that repeat from row to row of one read (the enumerations' names, the other
// device's name and platform, failure codes and messages), each made once and shared by every
// row that holds it: a long history then allocates little beyond its identifiers and names.
// A column whose texts keep being new stops being remembered once it holds kMaxTexts.
class RepeatedTexts {
public:
    static constexpr std::size_t kMaxTexts = 512;

    SqlValue valueOf(sqlite3_stmt *statement, int index)
    {
        if (sqlite3_column_type(statement, index) != SQLITE_TEXT)
            return columnValue(statement, index);
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, index));
        const std::string_view utf8(bytes, std::size_t(sqlite3_column_bytes(statement, index)));
        const auto found = _texts.find(utf8);
        if (found != _texts.end())
            return found->second;
        QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
        if (_texts.size() < kMaxTexts)
            _texts.emplace(std::string(utf8), text);
        return text;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    std::unordered_map<std::string, QString, Hash, std::equal_to<>> _texts;
};

} // namespace

SqliteTransferHistoryRepository::SqliteTransferHistoryRepository(std::shared_ptr<core::DatabaseWorker> worker,
                                                                 QString filePath)
    : _store(std::move(worker),
             {std::move(filePath), &schema, QStringLiteral("[History]"), disposedMessage(),
              QStringLiteral("SqliteTransferHistoryRepository.open")},
             {this, [this] { Q_EMIT changes(); }, [this] { Q_EMIT changesClosed(); }})
{
}

SqliteTransferHistoryRepository::~SqliteTransferHistoryRepository() = default;

QString SqliteTransferHistoryRepository::defaultFilePath()
{
    return core::applicationDatabasePath(QString::fromLatin1(kFileName));
}

core::SqliteSchema SqliteTransferHistoryRepository::schema()
{
    core::SqliteSchema schema;
    schema.version = kSchemaVersion;
    schema.migrate = [](SQLite::Database &database, int recordedVersion) {
        if (recordedVersion >= 1) {
            if (recordedVersion == 1) {
                database.exec(kAddInProgressColumn);
                database.exec(kCreateInProgressIndex);
            }
            database.exec(kAddSavedPathColumn);
            return;
        }
        database.exec(kCreateTable);
        database.exec(kCreateCompletedAtIndex);
        database.exec(kCreateResultIndex);
        database.exec(kCreateInProgressIndex);
    };
    return schema;
}

QCoro::Task<void> SqliteTransferHistoryRepository::write(TransferHistoryRecord record, bool inProgress)
{
    QCoro::Task<void> task = _store.run([values = toSqlValues(record), inProgress](SQLite::Database &database) {
        SQLite::Statement statement(database, kUpsert);
        for (int i = 0; i < int(values.size()); ++i)
            bindValue(statement, i + 1, values[std::size_t(i)]);
        statement.bind(int(values.size()) + 1, std::int64_t(inProgress ? 1 : 0));
        statement.exec();
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteTransferHistoryRepository::upsert(TransferHistoryRecord record)
{
    QCoro::Task<void> task = write(std::move(record), false);
    co_await std::move(task);
    _store.notifyChanged();
}

QCoro::Task<void> SqliteTransferHistoryRepository::beginPeerTransfer(TransferHistoryRecord record)
{
    QCoro::Task<void> task = write(std::move(record), true);
    co_await std::move(task);
}

QCoro::Task<void> SqliteTransferHistoryRepository::updatePeerTransferProgress(QString id, std::int64_t totalBytes,
                                                                             std::int64_t transferredBytes)
{
    QCoro::Task<void> task = _store.run([id = id.toStdString(), totalBytes, transferredBytes](SQLite::Database &database) {
        SQLite::Statement statement(database, kUpdateProgress);
        statement.bind(1, transferredBytes);
        statement.bind(2, totalBytes);
        statement.bind(3, id);
        statement.exec();
    });
    co_await std::move(task);
}

QCoro::Task<void> SqliteTransferHistoryRepository::discardPeerTransfer(QString id)
{
    QCoro::Task<void> task = _store.run([id = id.toStdString()](SQLite::Database &database) {
        SQLite::Statement statement(database, kDiscard);
        statement.bind(1, id);
        statement.exec();
    });
    co_await std::move(task);
}

QCoro::Task<int> SqliteTransferHistoryRepository::recoverInterruptedPeerTransfers(QDateTime now, QString failureCode,
                                                                                  QString failureMessage)
{
    QCoro::Task<int> task = _store.run([completedAtMs = std::int64_t(now.toMSecsSinceEpoch()), code = failureCode.toStdString(),
                                        message = failureMessage.toStdString()](SQLite::Database &database) {
        SQLite::Statement statement(database, kRecover);
        statement.bind(1, transferHistoryResultName(TransferHistoryResult::failure).toStdString());
        statement.bind(2, completedAtMs);
        statement.bind(3, code);
        statement.bind(4, message);
        return statement.exec();
    });
    const int changed = co_await std::move(task);
    if (changed > 0)
        _store.notifyChanged();
    co_return changed;
}

QCoro::Task<QList<TransferHistoryRecord>> SqliteTransferHistoryRepository::loadAll()
{
    QCoro::Task<QList<TransferHistoryRecord>> task = loadRows(kLoadAll, std::nullopt, kCountFinished);
    QList<TransferHistoryRecord> records = co_await std::move(task);
    co_return records;
}

QCoro::Task<std::optional<QList<TransferHistoryRecord>>> SqliteTransferHistoryRepository::loadFinishedSince(QDateTime since)
{
    QCoro::Task<QList<TransferHistoryRecord>> task =
        loadRows(kLoadSince, std::int64_t(since.toMSecsSinceEpoch()), nullptr);
    QList<TransferHistoryRecord> records = co_await std::move(task);
    co_return std::optional<QList<TransferHistoryRecord>>(std::move(records));
}

QCoro::Task<QList<TransferHistoryRecord>> SqliteTransferHistoryRepository::loadRows(const char *sql,
                                                                                    std::optional<std::int64_t> since,
                                                                                    const char *countSql)
{
    QCoro::Task<QList<TransferHistoryRecord>> task = _store.run([sql, since, countSql](SQLite::Database &database) {
        QList<TransferHistoryRecord> out;
        if (countSql) {
            // The list is made as long as it will be at once: it is not moved while it grows, and
            // its memory can be asked for in large pages.
            reserveRecords(out, qsizetype(database.execAndGet(countSql).getInt64()));
        }
        PreparedStatement statement(database, sql);
        if (since)
            statement.bind(1, *since);
        sqlite3_stmt *handle = statement.handle();
        TransferHistorySqlValues row;
        // One table per column that repeats; identifiers, names and numbers are read as they are.
        std::array<std::optional<RepeatedTexts>, std::tuple_size_v<TransferHistorySqlValues>> repeated;
        for (std::size_t column : kRepeatedColumns)
            repeated[column].emplace();
        // Each record is made in its place at the end of the list and taken back when its row is
        // unusable, so that no record is moved once it is read.
        while (statement.step()) {
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = repeated[i] ? repeated[i]->valueOf(handle, int(i)) : columnValue(handle, int(i));
            if (!readSqlRow(row, out.emplaceBack()))
                out.removeLast();
        }
        return out;
    });
    QList<TransferHistoryRecord> records = co_await std::move(task);
    co_return records;
}

QCoro::Task<void> SqliteTransferHistoryRepository::dispose()
{
    return _store.dispose();
}

} // namespace wendro::history
