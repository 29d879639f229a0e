#pragma once

// What every SQLite file of the application does the same way (the transfer history and the
// device groups), for the repository that owns it:
//  - the file is opened (sqlite_database.h) on the database worker at the first use, not
//    before; every caller waiting meanwhile shares that one opening, in the order it came, and
//    a failed opening stays failed for every later use;
//  - each job then runs on the worker against the open file, after every job posted before it;
//  - dispose waits for an opening under way, closes the file on the worker, then closes the
//    change notices; every use from then on fails with a StateError of the store's own text;
//  - change notices are queued to the owner and delivered from its event loop: never inside the
//    call that caused them, never once the notices were closed.
// Call from the thread that made the store (the UI thread) only.
#include "channel/one_shot.h"
#include "core/database/database_worker.h"
#include "core/task_scope.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class QObject;

namespace SQLite {
class Database;
}

namespace wendro::core {

struct SqliteSchema;

class SqliteStore {
public:
    struct Setup {
        QString filePath;
        // Made at the first opening, once (a schema may seed rows stamped with that moment).
        std::function<SqliteSchema()> schema;
        // The bracketed tag of the file's area for the log lines of the opening ("[History]").
        QString logTag;
        // The text of the StateError of every use after dispose.
        QString disposedMessage;
        // Names the opening in the error report.
        QString openingContext;
    };
    // The owner's side of the change stream, called on the owner's thread.
    struct Notices {
        // Queued notices go with it: none is delivered once it is destroyed.
        QObject *owner = nullptr;
        std::function<void()> changed;
        std::function<void()> closed;
    };

    SqliteStore(std::shared_ptr<DatabaseWorker> worker, Setup setup, Notices notices);
    ~SqliteStore();
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    const QString &filePath() const { return _setup.filePath; }

    // Opens the file unless that happened already.
    QCoro::Task<void> open();

    // Runs `job(database)` on the worker once the file is open and completes with its result or
    // its exception. `job` is taken by value: it outlives the caller's frame, and its captures are
    // destroyed on the worker.
    template<typename Fn>
    auto run(Fn job) -> QCoro::Task<std::invoke_result_t<Fn &, SQLite::Database &>>
    {
        using R = std::invoke_result_t<Fn &, SQLite::Database &>;
        std::shared_ptr<Connection> connection = co_await this->connection();
        QCoro::Task<R> task =
            _worker->run([connection, job = std::move(job)]() mutable -> R { return job(databaseOf(connection)); });
        if constexpr (std::is_void_v<R>) {
            co_await std::move(task);
        } else {
            // Kept in a local first: g++ 12 destroys the value of "co_return co_await" twice.
            R value = co_await std::move(task);
            co_return value;
        }
    }

    // When the opening found the file damaged and moved it aside: the name it has now, given to
    // the first caller only. Opens the file.
    QCoro::Task<std::optional<QString>> takeDamagedFileMovedAside();

    // Closes the file and then the change notices; a second call does nothing. A failed opening
    // fails dispose too, and the notices stay open.
    QCoro::Task<void> dispose();

    // Queues one change notice to the owner.
    void notifyChanged();
    // False once dispose closed the change notices.
    bool changesOpen() const { return !_changesClosed; }

private:
    // The open file; used on the worker only, empty once closed.
    struct Connection;

    QCoro::Task<std::shared_ptr<Connection>> connection();
    // The open file of `connection`; a StateError of the disposed text once it was closed.
    static SQLite::Database &databaseOf(const std::shared_ptr<Connection> &connection);

    std::shared_ptr<DatabaseWorker> _worker;
    Setup _setup;
    Notices _notices;
    std::optional<channel::OneShot<std::shared_ptr<Connection>>> _opening;
    bool _disposed = false;
    bool _changesClosed = false;
    // The opening of the file.
    TaskScope _scope;
};

} // namespace wendro::core
