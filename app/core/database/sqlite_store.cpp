#include "core/database/sqlite_store.h"

#include "core/database/sqlite_database.h"
#include "core/error_reporter.h"
#include "core/errors.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace wendro::core {

struct SqliteStore::Connection {
    std::unique_ptr<SQLite::Database> database;
    // Set on the worker while opening; read on the owner's thread once the opening has ended.
    std::optional<QString> damagedFileMovedAside;
    QString disposedMessage;
};

SqliteStore::SqliteStore(std::shared_ptr<DatabaseWorker> worker, Setup setup, Notices notices)
    : _worker(std::move(worker)), _setup(std::move(setup)), _notices(std::move(notices))
{
}

// The file is closed by whichever holder of its connection goes last; a job still queued on
// the worker keeps it until it ran.
SqliteStore::~SqliteStore() = default;

QCoro::Task<std::shared_ptr<SqliteStore::Connection>> SqliteStore::connection()
{
    if (_disposed)
        throw StateError(_setup.disposedMessage);
    if (!_opening) {
        channel::OneShot<std::shared_ptr<Connection>> opening;
        _opening = opening;
        SqliteOpenOptions options{_setup.filePath, _setup.schema(), _setup.logTag, {}};
        // Awaited through the kept slot, so every caller shares this one opening and a failed
        // opening stays failed.
        _scope.spawn(
            [](std::shared_ptr<DatabaseWorker> worker, SqliteOpenOptions options, QString disposedMessage,
               channel::OneShot<std::shared_ptr<Connection>> opening) -> QCoro::Task<void> {
                try {
                    QCoro::Task<std::shared_ptr<Connection>> task = worker->run([options, disposedMessage] {
                        auto opened = std::make_shared<Connection>();
                        opened->disposedMessage = disposedMessage;
                        SqliteOpenOptions reporting = options;
                        reporting.movedAside = [raw = opened.get()](const QString &aside) { raw->damagedFileMovedAside = aside; };
                        opened->database = openSqliteDatabase(reporting);
                        return opened;
                    });
                    std::shared_ptr<Connection> connection = co_await std::move(task);
                    opening.set(std::move(connection));
                } catch (...) {
                    opening.fail(std::current_exception());
                }
            }(_worker, std::move(options), _setup.disposedMessage, opening),
            _setup.openingContext);
    }
    channel::OneShot<std::shared_ptr<Connection>> opening = *_opening;
    // Kept in a local first: g++ 12 destroys the value of "co_return co_await" twice.
    std::shared_ptr<Connection> connection = co_await opening;
    co_return connection;
}

SQLite::Database &SqliteStore::databaseOf(const std::shared_ptr<Connection> &connection)
{
    if (!connection->database)
        throw StateError(connection->disposedMessage);
    return *connection->database;
}

QCoro::Task<void> SqliteStore::open()
{
    std::shared_ptr<Connection> connection = co_await this->connection();
    Q_UNUSED(connection);
}

QCoro::Task<std::optional<QString>> SqliteStore::takeDamagedFileMovedAside()
{
    std::shared_ptr<Connection> connection = co_await this->connection();
    std::optional<QString> aside = std::exchange(connection->damagedFileMovedAside, std::nullopt);
    co_return aside;
}

QCoro::Task<void> SqliteStore::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    if (_opening) {
        // A failed opening fails dispose here and leaves the change notices open.
        channel::OneShot<std::shared_ptr<Connection>> opening = *_opening;
        std::shared_ptr<Connection> connection = co_await opening;
        QCoro::Task<void> task = _worker->run([connection] { connection->database.reset(); });
        co_await std::move(task);
    }
    // The opening gave its connection above, so it has ended or is about to.
    co_await _scope.close();
    if (!_changesClosed) {
        _changesClosed = true;
        _notices.closed();
    }
}

void SqliteStore::notifyChanged()
{
    QMetaObject::invokeMethod(
        _notices.owner,
        [this] {
            if (!_changesClosed)
                _notices.changed();
        },
        Qt::QueuedConnection);
}

} // namespace wendro::core
