/*
 * Drives a SQLite-backed transfer history through awaited calls, then looks at the same database
 * file from outside with SQL sent through shell(), so that what the repository returns and what it
 * stores are checked apart. The file is opened by the first operation and not by construction,
 * which lets a test lay down an older, newer or damaged file and have its first awaited call meet
 * it. Change signals are counted by the fixture and arrive from the event loop, so drainEvents has
 * to run before a count means anything. Rows begun as transfers in progress stay hidden from
 * loadAll until an upsert or the recovery finishes them.
 */
#include "history_test_support.h"

#include "core/database/sqlite_database.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

using namespace wendro;
using namespace wendro::history;
using wendro::test::await;
using wendro::test::historyRecord;

namespace {

// Gives every test a repository on its own path together with counters for the two change signals.
// The repository exists before the test body runs, but a body may still write the file first,
// because nothing is opened until an operation is awaited.
class RepositoryTest : public test::HistoryFileFixture {
protected:
    std::shared_ptr<SqliteTransferHistoryRepository> repo = open();
    // Receiver of both connections. Members are destroyed in reverse order, so this goes before
    // repo and cuts the connections; a signal sent while repo is torn down can't reach the
    // counters.
    QObject context;
    int changes = 0;
    bool closed = false;

    void SetUp() override
    {
        // Connected before the test body, so the very first write is already counted.
        QObject::connect(repo.get(), &TransferHistoryRepository::changes, &context, [this] { ++changes; });
        QObject::connect(repo.get(), &TransferHistoryRepository::changesClosed, &context, [this] { closed = true; });
    }
    void TearDown() override
    {
        // A test that disposed of the repository has closed the stream and needs nothing more.
        // After a failed opening the stream is still open and dispose throws the opening error
        // again, which must not fail a test that expected it; hence the catch.
        if (repo->changesOpen()) {
            try {
                await(repo->dispose());
            } catch (...) {
            }
        }
    }
    // Ids in the order loadAll gives them, newest completion first. Rows in progress are missing
    // here, so tests look for those with shell().
    QStringList ids()
    {
        QStringList out;
        for (const auto &r : await(repo->loadAll()))
            out.append(r.id);
        return out;
    }
    void writeV1Fixture()
    {
        // SQLite creates a missing file but not a missing directory.
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile fixture(qEnvironmentVariable("WENDRO_SOURCE_DIR") + QStringLiteral("/tests/unit/history/fixtures/transfer_history_v1.sql"));
        // An ASSERT in a helper returns from the helper only, and the calling test runs on. The
        // caller therefore checks user_version itself before relying on the fixture.
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly)) << fixture.fileName().toStdString();
        shell(QString::fromUtf8(fixture.readAll()));
    }
};

// Folds the table layout into one string, each column as name:type:notnull:default:pk. For example
// is_in_progress:INTEGER:1:0:0 is a NOT NULL integer with default 0 outside the primary key. The
// ifnull is needed because joining a NULL makes the whole piece NULL, and group_concat would then
// drop that column silently.
const char *const kColumnsQuery =
    "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || ifnull(dflt_value, '-') || ':' || pk, ' ') "
    "FROM pragma_table_info('transfer_history');";
// Lists each index as name(column:desc,...)u followed by its unique flag. Origin 'c' keeps only
// indexes made by CREATE INDEX, leaving out the automatic one behind the text primary key, and key
// = 1 leaves out the rowid SQLite appends to each index. In the result, completed_at_ms:1 means
// descending.
const char *const kIndexesQuery =
    "SELECT group_concat(i.name || '(' || (SELECT group_concat(x.name || ':' || x.desc, ',') FROM pragma_index_xinfo(i.name) x "
    "WHERE x.key = 1) || ')u' || i.\"unique\", ' ') FROM (SELECT * FROM pragma_index_list('transfer_history') "
    "WHERE origin = 'c' ORDER BY name) i;";

// The order counts: saved_path is last, where an upgrade by adding a column puts it, so new and
// upgraded files compare equal. The INSERT statements below that name no columns also depend on
// these 17 positions.
const QString kV3Columns = QStringLiteral(
    "id:TEXT:1:-:1 kind:TEXT:1:-:0 direction:TEXT:1:-:0 result:TEXT:1:-:0 file_name:TEXT:1:-:0 total_bytes:INTEGER:1:-:0 "
    "transferred_bytes:INTEGER:1:-:0 is_folder:INTEGER:1:-:0 file_count:INTEGER:1:-:0 counterparty:TEXT:0:-:0 "
    "counterparty_detail:TEXT:0:-:0 started_at_ms:INTEGER:1:-:0 completed_at_ms:INTEGER:1:-:0 failure_code:TEXT:0:-:0 "
    "failure_message:TEXT:0:-:0 is_in_progress:INTEGER:1:0:0 saved_path:TEXT:0:-:0");
// Sorted by index name, as the query sorts them, not by the order of creation.
const QString kV3Indexes = QStringLiteral(
    "transfer_history_completed_at_idx(completed_at_ms:1)u0 transfer_history_in_progress_idx(is_in_progress:0)u0 "
    "transfer_history_result_idx(result:0,completed_at_ms:1)u0");

} // namespace

TEST_F(RepositoryTest, NewFileGetsSchemaVersionThreeInWalMode)
{
    // The read is what creates the file and its schema; the shell checks below would find no table
    // without it.
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("3"));
    // WAL mode is recorded in the database file, so a separate connection sees it too.
    EXPECT_EQ(shell(QStringLiteral("PRAGMA journal_mode;")), QStringLiteral("wal"));
    EXPECT_EQ(shell(QString::fromLatin1(kColumnsQuery)), kV3Columns);
    EXPECT_EQ(shell(QString::fromLatin1(kIndexesQuery)), kV3Indexes);
    // The checks hold for writers other than this program too.
    QProcess shellProcess;
    // Started directly because this statement has to fail, and the test needs both the exit code
    // and the error text. The kind 'PeerToPeer' differs from the accepted 'peerToPeer' only in
    // case, which the check compares exactly.
    shellProcess.start(QStringLiteral("sqlite3"),
                       {path(), QStringLiteral("INSERT INTO transfer_history (id, kind, direction, result, file_name, "
                                               "total_bytes, transferred_bytes, is_folder, file_count, started_at_ms, "
                                               "completed_at_ms) VALUES ('x', 'PeerToPeer', 'send', 'success', 'f', 1, 1, 0, 1, 0, 0);")});
    ASSERT_TRUE(shellProcess.waitForFinished(30000));
    EXPECT_NE(shellProcess.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(shellProcess.readAllStandardError()).contains(QStringLiteral("CHECK constraint failed")));
}

TEST_F(RepositoryTest, VersionOneFileIsUpgradedKeepingItsRows)
{
    writeV1Fixture();
    // Proves the starting point before the repository touches the file; the upgrade happens inside
    // the loadAll that follows.
    ASSERT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("1"));
    const auto rows = await(repo->loadAll());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].id, QStringLiteral("local:s1:d1"));
    EXPECT_EQ(rows[0].kind, TransferHistoryKind::localShare);
    EXPECT_TRUE(rows[0].isFolder);
    EXPECT_EQ(rows[0].counterpartyDetail, QStringLiteral("192.168.1.9"));
    EXPECT_EQ(rows[1].id, QStringLiteral("peer:send:aa"));
    EXPECT_EQ(rows[1].completedAt.toMSecsSinceEpoch(), 2000);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("3"));
    EXPECT_EQ(shell(QString::fromLatin1(kColumnsQuery)), kV3Columns);
    EXPECT_EQ(shell(QString::fromLatin1(kIndexesQuery)), kV3Indexes);
    // Upgraded rows must carry 0 here, since loadAll shows finished rows only. The query has no
    // ORDER BY, so the ids come in the order SQLite scans them, not newest first.
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(id || '=' || is_in_progress, ' ') FROM transfer_history;")),
              QStringLiteral("peer:send:aa=0 local:s1:d1=0"));
    EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

// A file of the version before keeps its rows, which say nothing of where they were saved, and
// gains the column for it.
TEST_F(RepositoryTest, VersionTwoFileIsUpgradedKeepingItsRows)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    // The version 2 layout in full: 16 columns, ending at is_in_progress, with no saved_path. The
    // row is inserted by position and user_version is set last.
    shell(QStringLiteral(
        "CREATE TABLE transfer_history (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('peerToPeer', 'localShare')), "
        "direction TEXT NOT NULL CHECK (direction IN ('send', 'receive')), result TEXT NOT NULL CHECK (result IN ('success', 'failure')), "
        "file_name TEXT NOT NULL, total_bytes INTEGER NOT NULL, transferred_bytes INTEGER NOT NULL, "
        "is_folder INTEGER NOT NULL CHECK (is_folder IN (0, 1)), file_count INTEGER NOT NULL, counterparty TEXT, "
        "counterparty_detail TEXT, started_at_ms INTEGER NOT NULL, completed_at_ms INTEGER NOT NULL, failure_code TEXT, "
        "failure_message TEXT, is_in_progress INTEGER NOT NULL DEFAULT 0 CHECK (is_in_progress IN (0, 1))); "
        "CREATE INDEX transfer_history_completed_at_idx ON transfer_history (completed_at_ms DESC); "
        "CREATE INDEX transfer_history_result_idx ON transfer_history (result, completed_at_ms DESC); "
        "CREATE INDEX transfer_history_in_progress_idx ON transfer_history (is_in_progress); "
        "INSERT INTO transfer_history VALUES ('peer:receive:r', 'peerToPeer', 'receive', 'success', 'a.txt', 3, 3, 0, 1, "
        "'Mina', 'macOS', 1000, 2000, NULL, NULL, 0); PRAGMA user_version = 2;"));
    const auto rows = await(repo->loadAll());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].fileName, QStringLiteral("a.txt"));
    EXPECT_EQ(rows[0].savedPath, std::nullopt);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("3"));
    EXPECT_EQ(shell(QString::fromLatin1(kColumnsQuery)), kV3Columns);
    EXPECT_EQ(shell(QString::fromLatin1(kIndexesQuery)), kV3Indexes);
    // Completed at 3000, later than the upgraded row's 2000 and the 1500 of the row inserted
    // below, so loadAll must give it at index 0.
    TransferHistoryRecord saved = historyRecord(QStringLiteral("peer:receive:s"), 3000);
    saved.savedPath = QStringLiteral("/home/mina/Downloads/b (1).txt");
    await(repo->upsert(saved));
    // An older program's write, which names its own columns only, still goes in.
    shell(QStringLiteral("INSERT OR REPLACE INTO transfer_history (id, kind, direction, result, file_name, total_bytes, "
                         "transferred_bytes, is_folder, file_count, counterparty, counterparty_detail, started_at_ms, "
                         "completed_at_ms, failure_code, failure_message, is_in_progress) VALUES ('peer:send:o', "
                         "'peerToPeer', 'send', 'success', 'o.txt', 1, 1, 0, 1, NULL, NULL, 0, 1500, NULL, NULL, 0);"));
    // The two dashes are rows with a NULL saved_path: the upgraded one, and the one whose INSERT
    // never named the column. The new column must therefore stay nullable, or such writes would
    // fail.
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(id || ',' || ifnull(saved_path, '-'), ' ') FROM "
                                   "(SELECT * FROM transfer_history ORDER BY id);")),
              QStringLiteral("peer:receive:r,- peer:receive:s,/home/mina/Downloads/b (1).txt peer:send:o,-"));
    EXPECT_EQ(await(repo->loadAll())[0].savedPath, saved.savedPath);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

// A user_version of 4 is above the 3 this repository writes. The file must be refused before
// anything in it is altered.
TEST_F(RepositoryTest, NewerFileIsLeftUntouchedAndReportedUnavailable)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    shell(QStringLiteral("CREATE TABLE transfer_history (id TEXT PRIMARY KEY, future_column BLOB); "
                         "INSERT INTO transfer_history VALUES ('x', x'00'); PRAGMA user_version = 4;"));
    // Taken before the first operation and compared after three failed calls, so that any byte
    // written by an attempted opening shows up.
    const QByteArray before = test::fileDigest(path());
    EXPECT_THROW(await(repo->loadAll()), core::DatabaseTooNewError);
    EXPECT_THROW(await(repo->upsert(historyRecord(QStringLiteral("a"), 1))), core::DatabaseTooNewError);
    // A failed opening stays failed and fails dispose too, leaving the change stream open.
    EXPECT_THROW(await(repo->dispose()), core::DatabaseTooNewError);
    EXPECT_TRUE(repo->changesOpen());
    EXPECT_EQ(test::fileDigest(path()), before);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("4"));
    // Switching to WAL would have changed the file for good. Still reading 'delete' shows that the
    // version is checked before the journal mode is set.
    EXPECT_EQ(shell(QStringLiteral("PRAGMA journal_mode;")), QStringLiteral("delete"));
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(name) FROM pragma_table_info('transfer_history');")),
              QStringLiteral("id,future_column"));
}

TEST_F(RepositoryTest, DamagedFileIsMovedAsideAndANewOneStarted)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QByteArray garbage;
    // Makes 8700 bytes, 29 times 300. The content matters, because SQLite takes an empty file for
    // a valid new database and nothing would be moved aside.
    for (int i = 0; i < 300; ++i)
        garbage += "this is not a database file. ";
    {
        // The inner scope closes the file, which flushes the bytes to disk before the repository
        // opens the same path.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    // The operation that meets the damage must itself succeed, on the fresh file.
    await(repo->upsert(historyRecord(QStringLiteral("peer:send:new"), 5)));
    EXPECT_EQ(ids(), QStringList{QStringLiteral("peer:send:new")});
    // The end of the name varies, so the file is found by pattern. Exactly one match is expected:
    // the damage is handled once, not again by the later read.
    const QStringList aside =
        QDir(QFileInfo(path()).absolutePath()).entryList({QStringLiteral("transfer_history.sqlite3.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << aside.join(u',').toStdString();
    QFile moved(QFileInfo(path()).absolutePath() + QLatin1Char('/') + aside.first());
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    // The old content has to survive unchanged, so whoever owns it can still try to rescue
    // something.
    EXPECT_EQ(moved.readAll(), garbage);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

TEST_F(RepositoryTest, UpsertReplacesAnInProgressRowAndLeavesItFinished)
{
    // Beginning a transfer stores a row but neither signals a change nor shows it in loadAll; only
    // the shell sees it, with its flag at 1.
    await(repo->beginPeerTransfer(historyRecord(QStringLiteral("peer:send:1"), 100, TransferHistoryResult::failure)));
    test::drainEvents();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(ids().isEmpty());
    EXPECT_EQ(shell(QStringLiteral("SELECT is_in_progress FROM transfer_history;")), QStringLiteral("1"));
    await(repo->upsert(historyRecord(QStringLiteral("peer:send:1"), 200)));
    test::drainEvents();
    EXPECT_EQ(changes, 1);
    const auto rows = await(repo->loadAll());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].result, TransferHistoryResult::success);
    // One row with flag 0: the upsert replaced the row of the same id and cleared the flag. A
    // second row would give 2, an uncleared flag 1:1.
    EXPECT_EQ(shell(QStringLiteral("SELECT count(*) || ':' || max(is_in_progress) FROM transfer_history;")), QStringLiteral("1:0"));
}

TEST_F(RepositoryTest, ChangeEventsArriveLaterNeverInsideTheCall)
{
    // Starts at -1 so that a coroutine that never reached its last line can't pass for a count of
    // 0.
    int seenInsideCall = -1;
    // The pointers are passed as parameters because a coroutine copies those into its frame, while
    // captures would stay in the lambda object.
    QCoro::waitFor([](SqliteTransferHistoryRepository *repo, int *counter, int *seen) -> QCoro::Task<void> {
        QCoro::Task<void> task = repo->upsert(historyRecord(QStringLiteral("a"), 1));
        // The counter is read as soon as the write is done and before events are drained. A signal
        // sent directly from within the upsert would already have made it 1.
        co_await std::move(task);
        *seen = *counter;
    }(repo.get(), &changes, &seenInsideCall));
    EXPECT_EQ(seenInsideCall, 0);
    test::drainEvents();
    EXPECT_EQ(changes, 1);
}

TEST_F(RepositoryTest, RecoveryFinishesEveryInProgressRowWithOneEvent)
{
    // With nothing to recover the count is 0 and no change is signalled.
    EXPECT_EQ(await(repo->recoverInterruptedPeerTransfers(QDateTime::fromMSecsSinceEpoch(9000), QStringLiteral("app_terminated"),
                                                          QStringLiteral("m"))),
              0);
    test::drainEvents();
    EXPECT_EQ(changes, 0);
    // The ids have different prefixes on purpose: recovery goes by the in-progress flag, not by
    // the form of the id.
    for (const char *id : {"peer:send:1", "peer:receive:2", "incoming:3"})
        await(repo->beginPeerTransfer(historyRecord(QString::fromLatin1(id), 100, TransferHistoryResult::failure)));
    await(repo->upsert(historyRecord(QStringLiteral("done"), 50)));
    test::drainEvents();
    // Forgets the event of the upsert just above, so that the next count belongs to the recovery
    // alone.
    changes = 0;
    EXPECT_EQ(await(repo->recoverInterruptedPeerTransfers(QDateTime::fromMSecsSinceEpoch(9000), QStringLiteral("app_terminated"),
                                                          QStringLiteral("closed early"))),
              3);
    test::drainEvents();
    EXPECT_EQ(changes, 1);
    // The three recovered rows take the given moment, code and message, with 9000 replacing their
    // 100. The finished row keeps its result, its 50 and its empty failure fields.
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(id || ',' || result || ',' || completed_at_ms || ',' || "
                                   "ifnull(failure_code, '-') || ',' || ifnull(failure_message, '-') || ',' || is_in_progress, ' ') "
                                   "FROM (SELECT * FROM transfer_history ORDER BY id);")),
              QStringLiteral("done,success,50,-,-,0 incoming:3,failure,9000,app_terminated,closed early,0 "
                             "peer:receive:2,failure,9000,app_terminated,closed early,0 "
                             "peer:send:1,failure,9000,app_terminated,closed early,0"));
}

TEST_F(RepositoryTest, ProgressAndDiscardTouchOnlyInProgressRows)
{
    await(repo->upsert(historyRecord(QStringLiteral("finished"), 10)));
    await(repo->beginPeerTransfer(historyRecord(QStringLiteral("running"), 20, TransferHistoryResult::failure)));
    // Must leave the row alone because it is finished: it still reads 1000/1000 below, not 7/3.
    // The discard after it must not remove the row either.
    await(repo->updatePeerTransferProgress(QStringLiteral("finished"), 7, 3));
    await(repo->discardPeerTransfer(QStringLiteral("finished")));
    // The total comes first and the transferred bytes second, which the shell then shows as
    // 4096/2048.
    await(repo->updatePeerTransferProgress(QStringLiteral("running"), 4096, 2048));
    // An unknown id is ignored quietly; it neither fails nor creates a row.
    await(repo->updatePeerTransferProgress(QStringLiteral("missing"), 1, 1));
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(id || ':' || total_bytes || '/' || transferred_bytes, ' ') "
                                   "FROM (SELECT * FROM transfer_history ORDER BY id);")),
              QStringLiteral("finished:1000/1000 running:4096/2048"));
    await(repo->discardPeerTransfer(QStringLiteral("running")));
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(id) FROM transfer_history;")), QStringLiteral("finished"));
    test::drainEvents();
    // The single event is from the first upsert. Beginning, progress and discarding signal
    // nothing, as finished history has not changed.
    EXPECT_EQ(changes, 1);
}

TEST_F(RepositoryTest, LoadAllSkipsUnusableRowsAndOrdersNewestFirst)
{
    await(repo->upsert(historyRecord(QStringLiteral("old"), 100)));
    await(repo->upsert(historyRecord(QStringLiteral("new"), 300)));
    // Times before 1970 are negative milliseconds. They are valid values and must not be taken for
    // a missing date, so -1 and -2 have to come back as written.
    TransferHistoryRecord early = historyRecord(QStringLiteral("early"), -1);
    early.startedAt = QDateTime::fromMSecsSinceEpoch(-2);
    await(repo->upsert(early));
    // Rows another writer could leave behind, written past the table's checks.
    shell(QStringLiteral(
        "PRAGMA ignore_check_constraints = 1;"
        "INSERT INTO transfer_history VALUES ('case', 'PeerToPeer', 'send', 'success', 'f', 1, 1, 0, 1, NULL, NULL, 0, 400, NULL, NULL, 0, NULL);"
        "INSERT INTO transfer_history VALUES ('text-size', 'peerToPeer', 'send', 'success', 'f', 'big', 1, 0, 1, NULL, NULL, 0, 500, NULL, NULL, 0, NULL);"
        "INSERT INTO transfer_history VALUES ('folder-2', 'localShare', 'send', 'failure', 'f', 1, 1, 2, 1, NULL, NULL, 0, 200, NULL, NULL, 0, NULL);"
        "INSERT INTO transfer_history VALUES ('folder-1', 'localShare', 'send', 'failure', 'f', 1, 1, 1, 1, NULL, NULL, 0, 150, NULL, NULL, 0, NULL);"));
    // The rows with times 400 and 500 would come first if they were kept. They are skipped, one
    // for a kind in the wrong case and one for a size that SQLite could not turn into an integer
    // and stored as text. Neither may make the whole read fail.
    const auto rows = await(repo->loadAll());
    QStringList order;
    for (const auto &r : rows)
        order.append(r.id);
    EXPECT_EQ(order, (QStringList{QStringLiteral("new"), QStringLiteral("folder-2"), QStringLiteral("folder-1"),
                                  QStringLiteral("old"), QStringLiteral("early")}));
    // A folder flag of 2 does not make its row unusable; it reads as false, while 1 reads as true.
    EXPECT_FALSE(rows[1].isFolder);
    EXPECT_TRUE(rows[2].isFolder);
    EXPECT_EQ(rows[4].completedAt.toMSecsSinceEpoch(), -1);
    EXPECT_EQ(shell(QStringLiteral("SELECT started_at_ms || ',' || completed_at_ms FROM transfer_history WHERE id = 'early';")),
              QStringLiteral("-2,-1"));
}

// The quick look at what a change brought: the finished rows completed at or after a moment,
// newest first, the same rows the shell finds with the same condition; rows in progress never.
TEST_F(RepositoryTest, LoadFinishedSinceReadsTheRowsCompletedFromThatMomentOn)
{
    await(repo->upsert(historyRecord(QStringLiteral("before"), 199)));
    await(repo->upsert(historyRecord(QStringLiteral("at"), 200)));
    await(repo->upsert(historyRecord(QStringLiteral("after"), 300, TransferHistoryResult::failure)));
    await(repo->upsert(historyRecord(QStringLiteral("latest"), 400)));
    // Its time of 500 is past the limit and its result is success, so only the in-progress flag
    // can keep it out.
    await(repo->beginPeerTransfer(historyRecord(QStringLiteral("running"), 500)));
    const std::optional<QList<TransferHistoryRecord>> rows = await(repo->loadFinishedSince(QDateTime::fromMSecsSinceEpoch(200)));
    ASSERT_TRUE(rows.has_value());
    QStringList order;
    for (const auto &r : *rows)
        order.append(r.id);
    // The limit is inclusive: 200 is in and 199 is out. A failed transfer counts as finished too.
    EXPECT_EQ(order, (QStringList{QStringLiteral("latest"), QStringLiteral("after"), QStringLiteral("at")}));
    EXPECT_EQ(order.join(u','), shell(QStringLiteral("SELECT group_concat(id) FROM (SELECT id FROM transfer_history "
                                                     "WHERE is_in_progress = 0 AND completed_at_ms >= 200 "
                                                     "ORDER BY completed_at_ms DESC);")));
    // Each row reads as loadAll reads it.
    const QList<TransferHistoryRecord> all = await(repo->loadAll());
    ASSERT_EQ(all.size(), 4);
    // Index 1 is the row 'after' in both lists, since the extra row 'before' is the oldest and
    // comes last in loadAll.
    EXPECT_EQ((*rows)[1], all[1]);
    // One millisecond past the latest row gives an empty list, not an empty optional.
    EXPECT_TRUE(await(repo->loadFinishedSince(QDateTime::fromMSecsSinceEpoch(401)))->isEmpty());
}

// Texts that repeat from row to row are read once and shared; every row still reads its own
// values, also past the number of texts a read remembers and when a column's type changes.
TEST_F(RepositoryTest, LoadAllReadsEveryRowsOwnTextsWhenManyRepeatAndManyDiffer)
{
    // Makes the file with its schema.
    EXPECT_EQ(await(repo->loadAll()).size(), 0);
    // The columns repeat in cycles of 2, 3, 4 and 5 rows, so neighbours share some texts and
    // differ in others. Row 7 is a successful localShare with 'Peer 2' and no failure texts; row
    // 12 is a failed peerToPeer with no counterparty and its own 'message 12'. The time equals i,
    // which fixes the order.
    shell(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO transfer_history SELECT 'row-' || i, CASE WHEN i % 2 = 0 THEN 'peerToPeer' ELSE 'localShare' END, "
        "'send', CASE WHEN i % 3 = 0 THEN 'failure' ELSE 'success' END, 'f' || i, 1, 1, 0, 1, "
        "CASE WHEN i % 4 = 0 THEN NULL ELSE 'Peer ' || (i % 5) END, 'macOS', 0, i, "
        "CASE WHEN i % 3 = 0 THEN 'network_changed' END, CASE WHEN i % 3 = 0 THEN 'message ' || i END, 0, NULL FROM n;"
        "PRAGMA ignore_check_constraints = 1;"
        "INSERT INTO transfer_history VALUES ('blob-detail', 'peerToPeer', 'send', 'success', 'b', 1, 1, 0, 1, 'Peer 1', "
        "x'6d61634f53', 0, 2000, NULL, NULL, 0, NULL);"));
    const auto rows = await(repo->loadAll());
    // The 1500 generated rows and the one with the blob. That one has time 2000 and is read first,
    // so the detail column changes from bytes to text at the very next row.
    ASSERT_EQ(rows.size(), 1501);
    // A detail stored as bytes is no text, even with the bytes of a text other rows hold.
    EXPECT_EQ(rows[0].id, QStringLiteral("blob-detail"));
    EXPECT_EQ(rows[0].counterpartyDetail, std::nullopt);
    EXPECT_EQ(rows[0].counterparty, QStringLiteral("Peer 1"));
    for (qsizetype at = 1; at < rows.size(); ++at) {
        const TransferHistoryRecord &row = rows[at];
        // Newest first turns the numbering round: index 1 is row 1500 and index 1500 is row 1.
        const int i = int(1501 - at);
        // An ASSERT, because one row out of place would make the checks of all the rows after it
        // fail as well.
        ASSERT_EQ(row.id, QStringLiteral("row-%1").arg(i));
        EXPECT_EQ(row.kind, i % 2 == 0 ? TransferHistoryKind::peerToPeer : TransferHistoryKind::localShare) << i;
        EXPECT_EQ(row.result, i % 3 == 0 ? TransferHistoryResult::failure : TransferHistoryResult::success) << i;
        EXPECT_EQ(row.counterparty, i % 4 == 0 ? std::nullopt : std::optional(QStringLiteral("Peer %1").arg(i % 5))) << i;
        EXPECT_EQ(row.counterpartyDetail, QStringLiteral("macOS")) << i;
        EXPECT_EQ(row.failureCode, i % 3 == 0 ? std::optional(QStringLiteral("network_changed")) : std::nullopt) << i;
        EXPECT_EQ(row.failureMessage, i % 3 == 0 ? std::optional(QStringLiteral("message %1").arg(i)) : std::nullopt) << i;
    }
}

TEST_F(RepositoryTest, ValuesAreBoundNeverSpliced)
{
    // Put into the SQL text, this id would end the string and drop the table. Bound as a value it
    // is just an unusual id.
    TransferHistoryRecord tricky = historyRecord(QStringLiteral("x'); DROP TABLE transfer_history; --"), 10);
    tricky.fileName = QStringLiteral("O'Brien \"quoted\" 名字");
    await(repo->upsert(tricky));
    // Spliced in, this could make the condition true for other rows; bound, it is an id that no
    // row has.
    await(repo->discardPeerTransfer(QStringLiteral("' OR 1=1 --")));
    const auto rows = await(repo->loadAll());
    ASSERT_EQ(rows.size(), 1);
    // Compares the whole record, so quotes and non-Latin characters must survive the round trip
    // unchanged.
    EXPECT_EQ(rows[0], tricky);
}

TEST_F(RepositoryTest, EveryOperationFailsAfterDispose)
{
    await(repo->upsert(historyRecord(QStringLiteral("a"), 1)));
    await(repo->dispose());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(repo->changesOpen());
    const std::string message = SqliteTransferHistoryRepository::disposedMessage().toStdString();
    // Generic because the tasks have different result types. The call is evaluated before the try
    // block is entered, so the failure has to come through the awaited task; an exception thrown
    // by the call itself, or one of another type, would fail the test.
    auto expectDisposed = [&](auto task) {
        try {
            await(std::move(task));
            ADD_FAILURE() << "no failure";
        } catch (const core::StateError &e) {
            EXPECT_EQ(e.message().toStdString(), message);
        }
    };
    expectDisposed(repo->upsert(historyRecord(QStringLiteral("b"), 2)));
    expectDisposed(repo->beginPeerTransfer(historyRecord(QStringLiteral("b"), 2)));
    expectDisposed(repo->updatePeerTransferProgress(QStringLiteral("b"), 1, 1));
    expectDisposed(repo->discardPeerTransfer(QStringLiteral("b")));
    expectDisposed(repo->recoverInterruptedPeerTransfers(QDateTime::currentDateTime(), QStringLiteral("c"), QStringLiteral("m")));
    expectDisposed(repo->loadAll());
    // Disposing a second time is allowed and must not throw, unlike the operations above.
    await(repo->dispose());
    test::drainEvents();
    // Just the event of the first upsert: the refused calls signal nothing, and the shell finds
    // only that one row.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(shell(QStringLiteral("SELECT count(*) FROM transfer_history;")), QStringLiteral("1"));
}

TEST_F(RepositoryTest, DisposeBeforeAnyOperationOpensNothing)
{
    // Nothing was opened, so there is nothing to close, yet the stream must still announce its
    // end. The missing file shows that neither construction nor dispose creates it.
    await(repo->dispose());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(QFileInfo::exists(path()));
}
