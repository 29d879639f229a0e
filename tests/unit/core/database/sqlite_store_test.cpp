#include "core/database/database_worker.h"
#include "core/database/sqlite_database.h"
#include "core/database/sqlite_store.h"
#include "core/errors.h"

#include "support/async_test.h"
#include "support/sqlite_shell.h"

#include <SQLiteCpp/Statement.h>

#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace wendro;
using namespace wendro::core;
using wendro::test::await;

namespace {

constexpr const char *kDisposed = "Notes store has been disposed";

// A store of one table of notes in a fresh temporary folder, with its own worker.
class SqliteStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<DatabaseWorker> worker = std::make_shared<DatabaseWorker>();
    QObject owner;
    int schemasMade = 0;
    int changed = 0;
    int closed = 0;
    SqliteStore store{worker, setup(), {&owner, [this] { ++changed; }, [this] { ++closed; }}};

    QString path() const { return dir.path() + QStringLiteral("/databases/notes.sqlite3"); }
    SqliteStore::Setup setup()
    {
        auto makeSchema = [this] {
            ++schemasMade;
            SqliteSchema schema;
            schema.version = 1;
            schema.migrate = [](SQLite::Database &database, int) { database.exec("CREATE TABLE notes (text TEXT NOT NULL)"); };
            return schema;
        };
        return {path(), makeSchema, QStringLiteral("[Notes]"), QString::fromLatin1(kDisposed),
                QStringLiteral("SqliteStoreTest.open")};
    }
    QCoro::Task<void> note(const QString &text)
    {
        return store.run([text = text.toStdString()](SQLite::Database &database) {
            SQLite::Statement insert(database, "INSERT INTO notes VALUES (?)");
            insert.bind(1, text);
            insert.exec();
        });
    }
    // The notes in the order they were written, as the shell reads them.
    QString notes() const
    {
        return test::sqliteShell(path(),
                                 QStringLiteral("SELECT group_concat(text) FROM (SELECT text FROM notes ORDER BY rowid);"));
    }
};

// The text of the StateError the task failed with; empty when it succeeded.
QString failureOf(QCoro::Task<void> task)
{
    try {
        await(std::move(task));
        return QString();
    } catch (const StateError &e) {
        return e.message();
    }
}

// However many callers come before the file is open, it is opened once, at the first use, and
// their jobs run in the order the callers came.
TEST_F(SqliteStoreTest, OpensTheFileOnceAtTheFirstUseForEveryCallerWaiting)
{
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(schemasMade, 0);
    QCoro::Task<void> opening = store.open();
    QCoro::Task<void> a = note(QStringLiteral("a"));
    QCoro::Task<std::optional<QString>> aside = store.takeDamagedFileMovedAside();
    QCoro::Task<void> b = note(QStringLiteral("b"));
    await(std::move(b));
    await(std::move(a));
    await(std::move(opening));
    EXPECT_EQ(await(std::move(aside)), std::nullopt);
    await(note(QStringLiteral("c")));
    await(store.open());
    EXPECT_EQ(schemasMade, 1);
    EXPECT_EQ(test::sqliteShell(path(), QStringLiteral("PRAGMA user_version;")), QStringLiteral("1"));
    EXPECT_EQ(notes(), QStringLiteral("a,b,c"));
}

// ---- a use and dispose, in each order they can meet in --------------------------------------

enum class UseAt { beforeDispose, duringDispose, afterDispose };

struct DisposeCase {
    const char *name;
    // The file was opened, with one note "first", before anything else.
    bool opened;
    UseAt use;
    // The text the use fails with; empty when it succeeds.
    const char *failure;
    // The notes of the file afterwards; null when there is no file.
    const char *notes;
};

void PrintTo(const DisposeCase &c, std::ostream *out)
{
    *out << c.name;
}

class DisposeOrder : public SqliteStoreTest, public ::testing::WithParamInterface<DisposeCase> {};

TEST_P(DisposeOrder, TheUseFailsAsDisposedOnceDisposeHasBegun)
{
    const DisposeCase &c = GetParam();
    if (c.opened)
        await(note(QStringLiteral("first")));
    std::optional<QCoro::Task<void>> use;
    if (c.use == UseAt::beforeDispose)
        use.emplace(note(QStringLiteral("use")));
    QCoro::Task<void> disposing = store.dispose();
    if (c.use == UseAt::duringDispose)
        use.emplace(note(QStringLiteral("use")));
    await(std::move(disposing));
    if (c.use == UseAt::afterDispose)
        use.emplace(note(QStringLiteral("use")));
    EXPECT_EQ(failureOf(std::move(*use)), QString::fromLatin1(c.failure));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(store.changesOpen());
    await(store.dispose());
    EXPECT_EQ(closed, 1) << "a second dispose does nothing";
    if (c.notes)
        EXPECT_EQ(notes(), QString::fromUtf8(c.notes));
    else
        EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(schemasMade, c.notes ? 1 : 0);
}

const DisposeCase kDisposeCases[] = {
    // Both wait for the same opening; the use came first, so its job runs before the file closes.
    {"WaitingForTheOpeningWhenDisposeBegins", false, UseAt::beforeDispose, "", "use"},
    {"OnTheOpenFileBeforeDispose", true, UseAt::beforeDispose, "", "first,use"},
    {"WhileDisposeClosesTheFile", true, UseAt::duringDispose, kDisposed, "first"},
    {"AfterDispose", true, UseAt::afterDispose, kDisposed, "first"},
    {"AfterDisposeOfAStoreNeverOpened", false, UseAt::afterDispose, kDisposed, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, DisposeOrder, ::testing::ValuesIn(kDisposeCases),
                         [](const ::testing::TestParamInfo<DisposeCase> &info) { return std::string(info.param.name); });

// Notices come from the owner's event loop, one per call; one still queued when dispose closes
// the notices is dropped, and so is every later one.
TEST_F(SqliteStoreTest, NoticesArriveLaterOncePerCallAndNeverAfterTheClose)
{
    store.notifyChanged();
    store.notifyChanged();
    EXPECT_EQ(changed, 0) << "delivered from the event loop, not inside the call";
    test::drainEvents();
    EXPECT_EQ(changed, 2);
    store.notifyChanged();
    // Never opened: the notices close at once, before the queued one is delivered.
    await(store.dispose());
    EXPECT_EQ(closed, 1);
    store.notifyChanged();
    test::drainEvents();
    EXPECT_EQ(changed, 2);
}

} // namespace
