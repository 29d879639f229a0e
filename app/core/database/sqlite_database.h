#pragma once

// The shared opening of the application's SQLite files (the transfer history and the device
// groups). Every file goes through openSqliteDatabase on the database worker thread
// (database_worker.h), which:
//  1. creates the file's folder with any missing parents, then opens or creates the file, as a
//     connection for one thread at a time (SQLite's multi-thread mode: no lock per call);
//  2. runs "PRAGMA foreign_keys = ON";
//  3. reads the recorded schema version (the database's user_version). A version above the
//     schema's own was written by a newer program: the file is closed unchanged and the opening
//     fails with DatabaseTooNewError (one log line), so that this program never lowers it. A
//     negative version was written by no program of ours: the file is closed unchanged in the
//     same way and the opening fails with UnknownSchemaVersionError;
//  4. runs "PRAGMA journal_mode = WAL";
//  5. when the recorded version differs from the schema's, runs the schema's migrate step and
//     records the new version in one exclusive transaction (the version is read again inside it,
//     so a second process that upgraded meanwhile is seen).
// A file that SQLite reports as not a database or as damaged while it is being opened and configured is moved
// aside (with its -wal and -shm companions) under "<file>.damaged-<time>", nothing deleted, and
// the opening starts once more on a new file, with one log line.
//
// Statements of the repositories bind every value as a parameter. The only statement text
// built here is "PRAGMA user_version = <n>", whose number is the schema's own constant (SQLite
// takes no parameters in a pragma).
#include "core/errors.h"

#include <SQLiteCpp/Database.h>

#include <QString>

#include <functional>
#include <memory>

namespace wendro::core {

// The recorded version of a file is above the version this program writes.
class DatabaseTooNewError : public StateError {
public:
    DatabaseTooNewError(const QString &message, int recordedVersion, int supportedVersion)
        : StateError(message), _recordedVersion(recordedVersion), _supportedVersion(supportedVersion)
    {
    }
    int recordedVersion() const { return _recordedVersion; }
    int supportedVersion() const { return _supportedVersion; }

private:
    int _recordedVersion;
    int _supportedVersion;
};

// The recorded version is one that no schema of this program ever had (below 0).
class UnknownSchemaVersionError : public StateError {
public:
    UnknownSchemaVersionError(const QString &message, int recordedVersion)
        : StateError(message), _recordedVersion(recordedVersion)
    {
    }
    int recordedVersion() const { return _recordedVersion; }

private:
    int _recordedVersion;
};

struct SqliteSchema {
    // The version this program writes; at least 1.
    int version = 1;
    // Brings the file from `recordedVersion` (0 for a new file, else an older version from 1 up)
    // to `version`. Runs inside the exclusive transaction; a throw rolls everything back.
    std::function<void(SQLite::Database &database, int recordedVersion)> migrate;
};

struct SqliteOpenOptions {
    QString filePath;
    SqliteSchema schema;
    // The bracketed tag of the file's area for the log lines of the opening ("[History]").
    QString logTag;
    // Called on the worker once a damaged file was moved aside, with the name it has now.
    std::function<void(const QString &aside)> movedAside;
};

// Opens the file as described above. Call on the database worker thread only; the returned
// database is used and destroyed there too.
std::unique_ptr<SQLite::Database> openSqliteDatabase(const SqliteOpenOptions &options);

// "<application data folder>/databases/<fileName>": where the application keeps its SQLite files.
QString applicationDatabasePath(const QString &fileName);

// The database's user_version.
int recordedSchemaVersion(SQLite::Database &database);

} // namespace wendro::core
