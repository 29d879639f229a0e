#include "modules/history/services/sqlite_transfer_history_repository.h"

#include "core/database/sqlite_database.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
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
    "is_in_progress INTEGER NOT NULL DEFAULT 0 CHECK (is_in_progress IN (0, 1)))";
const char *const kCreateCompletedAtIndex =
    "CREATE INDEX transfer_history_completed_at_idx ON transfer_history (completed_at_ms DESC)";
const char *const kCreateResultIndex =
    "CREATE INDEX transfer_history_result_idx ON transfer_history (result, completed_at_ms DESC)";
const char *const kCreateInProgressIndex =
    "CREATE INDEX transfer_history_in_progress_idx ON transfer_history (is_in_progress)";
const char *const kAddInProgressColumn =
    "ALTER TABLE transfer_history ADD COLUMN is_in_progress INTEGER NOT NULL DEFAULT 0 "
    "CHECK (is_in_progress IN (0, 1))";

const char *const kUpsert =
    "INSERT OR REPLACE INTO transfer_history (id, kind, direction, result, file_name, total_bytes, "
    "transferred_bytes, is_folder, file_count, counterparty, counterparty_detail, started_at_ms, "
    "completed_at_ms, failure_code, failure_message, is_in_progress) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char *const kUpdateProgress =
    "UPDATE transfer_history SET transferred_bytes = ?, total_bytes = ? WHERE id = ? AND is_in_progress = 1";
const char *const kDiscard = "DELETE FROM transfer_history WHERE id = ? AND is_in_progress = 1";
const char *const kRecover =
    "UPDATE transfer_history SET result = ?, completed_at_ms = ?, failure_code = ?, failure_message = ?, "
    "is_in_progress = 0 WHERE is_in_progress = 1";
const char *const kLoadAll =
    "SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, is_folder, file_count, "
    "counterparty, counterparty_detail, started_at_ms, completed_at_ms, failure_code, failure_message "
    "FROM transfer_history WHERE is_in_progress = 0 ORDER BY completed_at_ms DESC";
// The unary plus keeps the planner off the in-progress index, which would read every finished
// row and sort them: the completion index reads just the few rows at its top.
const char *const kLoadSince =
    "SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, is_folder, file_count, "
    "counterparty, counterparty_detail, started_at_ms, completed_at_ms, failure_code, failure_message "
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

SqlValue columnValue(const SQLite::Column &column)
{
    switch (column.getType()) {
    case SQLITE_INTEGER:
        return std::int64_t(column.getInt64());
    case SQLITE_FLOAT:
        return column.getDouble();
    case SQLITE_TEXT: {
        const char *text = column.getText();
        return QString::fromUtf8(text, column.getBytes());
    }
    case SQLITE_BLOB: {
        const auto *data = static_cast<const char *>(column.getBlob());
        return QByteArray(data, column.getBytes());
    }
    default:
        return std::monostate();
    }
}

// The texts that repeat from row to row of one read (the enumerations' names, the other
// device's name and platform, failure codes and messages), each made once and shared by every
// row that holds it: a long history then allocates little beyond its identifiers and names.
// A column whose texts keep being new stops being remembered once it holds kMaxTexts.
class RepeatedTexts {
public:
    static constexpr std::size_t kMaxTexts = 512;

    SqlValue valueOf(const SQLite::Column &column)
    {
        if (column.getType() != SQLITE_TEXT)
            return columnValue(column);
        const std::string_view utf8(column.getText(), std::size_t(column.getBytes()));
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
        if (recordedVersion == 1) {
            database.exec(kAddInProgressColumn);
            database.exec(kCreateInProgressIndex);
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
    QCoro::Task<QList<TransferHistoryRecord>> task = loadRows(kLoadAll, std::nullopt);
    QList<TransferHistoryRecord> records = co_await std::move(task);
    co_return records;
}

QCoro::Task<std::optional<QList<TransferHistoryRecord>>> SqliteTransferHistoryRepository::loadFinishedSince(QDateTime since)
{
    QCoro::Task<QList<TransferHistoryRecord>> task = loadRows(kLoadSince, std::int64_t(since.toMSecsSinceEpoch()));
    QList<TransferHistoryRecord> records = co_await std::move(task);
    co_return std::optional<QList<TransferHistoryRecord>>(std::move(records));
}

QCoro::Task<QList<TransferHistoryRecord>> SqliteTransferHistoryRepository::loadRows(const char *sql,
                                                                                    std::optional<std::int64_t> since)
{
    QCoro::Task<QList<TransferHistoryRecord>> task = _store.run([sql, since](SQLite::Database &database) {
        SQLite::Statement statement(database, sql);
        if (since)
            statement.bind(1, *since);
        QList<TransferHistoryRecord> out;
        TransferHistorySqlValues row;
        // One table per column that repeats; identifiers, names and numbers are read as they are.
        std::array<std::optional<RepeatedTexts>, std::tuple_size_v<TransferHistorySqlValues>> repeated;
        for (std::size_t column : kRepeatedColumns)
            repeated[column].emplace();
        while (statement.executeStep()) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                const SQLite::Column column = statement.getColumn(int(i));
                row[i] = repeated[i] ? repeated[i]->valueOf(column) : columnValue(column);
            }
            if (std::optional<TransferHistoryRecord> record = fromSqlRow(row))
                out.append(std::move(*record));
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
