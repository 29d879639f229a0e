/*
 * Drives PeerTransferHistoryTracker from both of its inputs, direct calls such as begin, finish
 * and discard and snapshots pushed into a session feed, and checks what ends up in the
 * transfer_history table. The fixture puts a call-logging repository around a real one, so a test
 * can compare the stored row, read back with SQL, as well as the calls that led to it. Writes are
 * queued, so a test lets them settle before it reads a row or the log. The clock is the fixture's
 * nowMs, which a test moves by hand to tell a start time from a closing time.
 */
#include "history_test_support.h"
#include "support/fake_transfer_history_repository.h"

#include "core/errors.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "unit/infrastructure/presence/stream_feed.h"

#include <QDir>
#include <QFileInfo>

using namespace wendro;
using namespace wendro::history;
using namespace wendro::peer_transfer;
using wendro::test::await;
using wendro::test::spinUntil;
using wendro::test::historyRecord;

namespace {

// Session source whose snapshots come from the test: watch() streams whatever is pushed into feed,
// and a failure put on feed reaches the subscriber as a stream error. The other operations finish
// at once without effect.
class FeedSessions : public TransferSessionRepository {
public:
    std::shared_ptr<test::Feed<TransferSnapshot>> feed = std::make_shared<test::Feed<TransferSnapshot>>();
    core::Subscription<TransferSnapshot> watch() override { return core::subscribeGenerator(test::generate(feed)); }
    QCoro::Task<void> cancel() override { co_return; }
    QCoro::Task<void> releaseSource(TransferFile) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The default total of 100,000,000 differs on purpose from the 90,000,000 that file() announces,
// so the total in a row shows whether it came from a snapshot or from the begin call.
TransferSnapshot snapshot(PeerTransferStage stage, std::int64_t transferred, std::int64_t total = 100'000'000)
{
    TransferSnapshot s;
    s.stage = stage;
    s.transferredBytes = transferred;
    s.totalBytes = total;
    return s;
}

NearbyPeer peer()
{
    NearbyPeer p;
    p.deviceId = QString(64, u'a');
    p.displayName = QStringLiteral("Mina's Mac");
    p.platform = PeerPlatform::macos;
    return p;
}

TransferFile file(std::int64_t size = 90'000'000)
{
    TransferFile f;
    f.displayName = QStringLiteral("movie.mkv");
    f.sizeBytes = size;
    return f;
}

// Member order matters here: makeTracker() runs as the initializer of tracker and reads repo and
// sessions, so both have to be declared, and thus constructed, before it.
class TrackerTest : public test::HistoryFileFixture {
protected:
    // The real repository, with every call the tracker makes written down.
    std::shared_ptr<test::FakeTransferHistoryRepository> repo = std::make_shared<test::FakeTransferHistoryRepository>(open());
    std::shared_ptr<FeedSessions> sessions = std::make_shared<FeedSessions>();
    qint64 nowMs = 1'700'000'000'000;
    std::unique_ptr<PeerTransferHistoryTracker> tracker = makeTracker();

    // The clock lambda reads nowMs each time it is called, so changing the field moves time for a
    // tracker that already exists. It captures the fixture, which the tracker must therefore not
    // outlive. A test can call this again to act out a second run over the same repository.
    std::unique_ptr<PeerTransferHistoryTracker> makeTracker()
    {
        return std::make_unique<PeerTransferHistoryTracker>(repo, sessions,
                                                            [this] { return QDateTime::fromMSecsSinceEpoch(nowMs); });
    }
    // The tracker goes first because its dispose may still write a closing row through the
    // repository. Errors from closing the repository are swallowed, since a test may already have
    // disposed the inner one.
    void TearDown() override
    {
        if (tracker)
            await(tracker->dispose());
        if (repo->changesOpen()) {
            try {
                await(repo->dispose());
            } catch (...) {
            }
        }
    }
    // Waits for the first repository call, the recovery of old rows, to finish. Tests that count
    // calls rely on "recover" being the first log entry.
    void started()
    {
        tracker->start();
        ASSERT_TRUE(spinUntil([this] { return repo->finishedCalls >= 1; }));
    }
    // Every queued write has reached the database.
    void settle()
    {
        // Lets pending events turn into repository calls first. Without this the two counts below
        // could match simply because a write had not been logged yet.
        test::drainEvents();
        ASSERT_TRUE(spinUntil([this] { return repo->finishedCalls == repo->calls.size(); }));
        // Gives work that was waiting on the finished calls a chance to run before the test looks
        // at the results.
        test::drainEvents();
    }
    // Waits after each snapshot, so a test can tell exactly which repository call a given snapshot
    // caused.
    void push(TransferSnapshot s)
    {
        sessions->feed->push(std::move(s));
        settle();
    }
    // Returns once the begin has completed, so the in-progress row can be read without settling.
    // Passing nullopt makes the tracker generate an identifier, while the default gives
    // peer:send:t1.
    QString begin(std::optional<QString> transferId = QStringLiteral("t1"), std::int64_t size = 90'000'000)
    {
        return await(tracker->beginOutgoing(file(size), peer(), transferId));
    }
    // id,result,transferred/total,code,message,in-progress,completed
    QString row(const QString &id)
    {
        // In SQLite, joining NULL with || makes the whole result NULL, so the two failure columns,
        // which are empty on success, are turned into "-" first. The completion time needs no such
        // guard, because even an in-progress row holds one.
        return shell(QStringLiteral("SELECT result || ',' || transferred_bytes || '/' || total_bytes || ',' || "
                                    "ifnull(failure_code, '-') || ',' || ifnull(failure_message, '-') || ',' || is_in_progress "
                                    "|| ',' || completed_at_ms FROM transfer_history WHERE id = '%1';")
                         .arg(id));
    }
};

} // namespace

TEST_F(TrackerTest, BeginWritesTheInProgressRowAheadAsAppTerminated)
{
    started();
    const QString id = begin();
    EXPECT_EQ(id, QStringLiteral("peer:send:t1"));
    EXPECT_EQ(tracker->activeId(), id);
    // The row already carries the outcome it should have if the process died now: failure,
    // app_terminated and nothing transferred, with the start time as completion time. Only the
    // in-progress flag of 1 tells it from a closed row.
    EXPECT_EQ(row(id), QStringLiteral("failure,0/90000000,app_terminated,%1,1,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("app_terminated")))
                           .arg(nowMs));
    EXPECT_EQ(shell(QStringLiteral("SELECT counterparty || '|' || counterparty_detail || '|' || kind || '|' || direction "
                                   "|| '|' || started_at_ms FROM transfer_history;")),
              QStringLiteral("Mina's Mac|macOS|peerToPeer|send|%1").arg(nowMs));
    // A row in progress is left out of loadAll() and raises no change event; both happen only once
    // it is closed.
    EXPECT_TRUE(await(repo->loadAll()).isEmpty());
    EXPECT_EQ(repo->changeEvents, 0);
}

TEST_F(TrackerTest, IdentifierForms)
{
    started();
    // Without a transfer id the tracker makes up a UUID in its plain form: 32 hex digits and 4
    // hyphens give 36 characters, where braces would make it 38.
    const QString uuid = begin(std::nullopt);
    EXPECT_EQ(uuid.size(), 36);
    EXPECT_EQ(uuid, uuid.toLower());
    IncomingTransferOffer offer;
    offer.offerId = QStringLiteral("o9");
    offer.fileName = QStringLiteral("Album");
    offer.isFolder = true;
    offer.fileCount = 12;
    offer.sizeBytes = 500;
    offer.peer = peer();
    offer.peer.platform = PeerPlatform::android;
    // With no transfer id the offer id is used instead, under the prefix incoming:. The explicit
    // time of 5 ms must end up as the start time in place of the clock's value.
    EXPECT_EQ(await(tracker->beginIncoming(offer, QDateTime::fromMSecsSinceEpoch(5))), QStringLiteral("incoming:o9"));
    offer.transferId = QStringLiteral("abc");
    // Once a transfer id is set it wins over the offer id. This begin also replaces o9 as the
    // active record, but the row of o9 stays and is what the query below reads.
    EXPECT_EQ(await(tracker->beginIncoming(offer)), QStringLiteral("peer:receive:abc"));
    settle();
    EXPECT_EQ(shell(QStringLiteral("SELECT direction || ',' || is_folder || ',' || file_count || ',' || counterparty_detail "
                                   "|| ',' || started_at_ms FROM transfer_history WHERE id = 'incoming:o9';")),
              QStringLiteral("receive,1,12,Android,5"));
}

// One way a transfer can end: the digests and failure its last snapshot carries, and the result
// and failure code the row must then have. The code is left blank for success, which stores none.
struct TerminalCase {
    const char *name;
    PeerTransferStage stage;
    std::optional<QString> source;
    std::optional<QString> target;
    std::optional<TransferFailure> failure;
    const char *result;
    const char *code;
};

class TerminalSnapshotTest : public TrackerTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalSnapshotTest, ClosesTheRow)
{
    const TerminalCase &c = GetParam();
    started();
    const QString id = begin();
    // Both numbers differ from the begin call's 0 and 90,000,000, so the row must have taken them
    // from this snapshot.
    TransferSnapshot s = snapshot(c.stage, 40'000'000, 95'000'000);
    s.sourceBlake3 = c.source;
    s.targetBlake3 = c.target;
    s.failure = c.failure;
    // Moves the clock past the begin, so the completion time checked below can only be the moment
    // of closing.
    nowMs += 60'000;
    push(s);
    EXPECT_FALSE(tracker->activeId().has_value());
    const bool success = QString::fromLatin1(c.result) == QStringLiteral("success");
    const QString code = QString::fromLatin1(c.code);
    // An expired offer is retryable (it may be sent again) but nothing of it can resume.
    const bool resumable = c.failure && c.failure->retryable && code != QStringLiteral("offer_expired");
    // A success stores no message, which row() shows as "-". A failure sent by the engine
    // contributes its own text and the resumable flag, and an ending without one is described from
    // the code alone.
    const QString message = success ? QStringLiteral("-")
        : c.failure ? l10n::transferHistoryErrorMessage(code, c.failure->message, resumable)
                    : l10n::transferHistoryErrorMessage(code);
    // A verified transfer is stored as complete even if its last snapshot lagged behind:
    // 40,000,000 of 95,000,000 becomes 95,000,000/95,000,000. A failed one keeps the 40,000,000 it
    // reached.
    EXPECT_EQ(row(id), QStringLiteral("%1,%2/95000000,%3,%4,0,%5")
                           .arg(QString::fromLatin1(c.result))
                           .arg(success ? 95'000'000 : 40'000'000)
                           .arg(success ? QStringLiteral("-") : code, message)
                           .arg(nowMs))
        << c.name;
    // Closing makes the row visible to loadAll() and raises exactly one change event.
    EXPECT_EQ(await(repo->loadAll()).size(), 1);
    EXPECT_EQ(repo->changeEvents, 1);
    // The row check above builds its expected text with the same message function, so these two
    // checks make sure the resumable flag really shows in the wording.
    const QString resumablePart = QStringLiteral("Resumable");
    if (code == QStringLiteral("offer_expired"))
        EXPECT_FALSE(message.contains(resumablePart)) << message.toStdString();
    if (code == QStringLiteral("network_changed"))
        EXPECT_TRUE(message.contains(resumablePart)) << message.toStdString();
}

// The completed stage is not enough for success: both digests must be there and match exactly, so
// a missing source or ab12 against AB12 gives blake3_mismatch. If a failure is attached, its code
// is stored rather than one derived from the stage; without one, failed becomes internal and
// cancelled stays cancelled.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TerminalSnapshotTest,
    ::testing::Values(
        TerminalCase{"verified", PeerTransferStage::completed, QStringLiteral("ab12"), QStringLiteral("ab12"), std::nullopt,
                     "success", ""},
        TerminalCase{"empty digests", PeerTransferStage::completed, QString(), QString(), std::nullopt, "failure",
                     "blake3_mismatch"},
        TerminalCase{"no source digest", PeerTransferStage::completed, std::nullopt, QStringLiteral("ab12"), std::nullopt,
                     "failure", "blake3_mismatch"},
        TerminalCase{"different digests", PeerTransferStage::completed, QStringLiteral("ab12"), QStringLiteral("AB12"),
                     std::nullopt, "failure", "blake3_mismatch"},
        TerminalCase{"failed without failure", PeerTransferStage::failed, std::nullopt, std::nullopt, std::nullopt,
                     "failure", "internal"},
        TerminalCase{"cancelled", PeerTransferStage::cancelled, std::nullopt, std::nullopt, std::nullopt, "failure",
                     "cancelled"},
        TerminalCase{"network changed", PeerTransferStage::failed, std::nullopt, std::nullopt,
                     TransferFailure{QStringLiteral("network_changed"), true, QStringLiteral("wifi   went\naway")}, "failure",
                     "network_changed"},
        TerminalCase{"peer cancelled", PeerTransferStage::cancelled, std::nullopt, std::nullopt,
                     TransferFailure{QStringLiteral("peer_cancelled"), false, QStringLiteral("x")}, "failure",
                     "peer_cancelled"},
        // The offer ran out unanswered: its row says so, not that anything was cancelled.
        TerminalCase{"offer expired", PeerTransferStage::cancelled, std::nullopt, std::nullopt,
                     TransferFailure{QStringLiteral("offer_expired"), true, QStringLiteral("no answer in time")}, "failure",
                     "offer_expired"}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "no source
        // digest" becomes no_source_digest. The names must also stay distinct after the
        // replacement.
        std::string name = info.param.name;
        // The cast below is needed because std::isalnum is undefined for negative values, which a
        // plain char can hold.
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// A received file or folder keeps where it was saved: the folder and the name the receiving
// engine reports it committed (a numbered name when one was taken). A send, a receive that did
// not complete, or one without that report keep none.
TEST_F(TrackerTest, AReceivedRowKeepsWhereItWasSaved)
{
    // The folder is what the snapshot reports, and saved is the expected column value, with "-"
    // standing for NULL.
    struct Case {
        bool receive;
        PeerTransferStage stage;
        std::optional<QString> folder;
        const char *saved;
    };
    started();
    // Counts up across both kinds of transfer, so the cases use o1 to o4 and then s5 and no case
    // rewrites another's row.
    int n = 0;
    // The root folder has a case of its own because joining with a slash must give "/Album (1)"
    // and not a doubled slash.
    for (const Case &c : {Case{true, PeerTransferStage::completed, QStringLiteral("/home/mina/Downloads"),
                               "/home/mina/Downloads/Album (1)"},
                          Case{true, PeerTransferStage::completed, QStringLiteral("/"), "/Album (1)"},
                          Case{true, PeerTransferStage::completed, std::nullopt, "-"},
                          Case{true, PeerTransferStage::failed, QStringLiteral("/home/mina/Downloads"), "-"},
                          Case{false, PeerTransferStage::completed, QStringLiteral("/home/mina/Downloads"), "-"}}) {
        QString id;
        if (c.receive) {
            IncomingTransferOffer offer;
            offer.offerId = QStringLiteral("o%1").arg(++n);
            offer.fileName = QStringLiteral("Album");
            offer.isFolder = true;
            offer.peer = peer();
            id = await(tracker->beginIncoming(offer));
        } else {
            id = begin(QStringLiteral("s%1").arg(++n));
        }
        TransferSnapshot s = snapshot(c.stage, 100, 100);
        // Equal digests make the completed cases count as verified; otherwise they would close as
        // failures and keep no path.
        s.sourceBlake3 = s.targetBlake3 = QStringLiteral("ab12");
        // The snapshot brings the committed name in firstText and the folder in secondText. The
        // name differs from the offered "Album", so the path must be built from the reported one.
        s.firstText = QStringLiteral("Album (1)");
        s.secondText = c.folder;
        push(s);
        EXPECT_EQ(shell(QStringLiteral("SELECT ifnull(saved_path, '-') FROM transfer_history WHERE id = '%1';").arg(id)),
                  QString::fromUtf8(c.saved))
            << id.toStdString();
    }
}

TEST_F(TrackerTest, ADeclinedOffersSnapshotRemovesItsRowBeforeTheWorkflowAsks)
{
    started();
    const QString id = begin();
    TransferSnapshot s = snapshot(PeerTransferStage::cancelled, 0);
    s.failure = TransferFailure{QStringLiteral("offer_declined"), false, QStringLiteral("declined")};
    // The stage is cancelled, which would normally close the row as a failure, but the
    // offer_declined code makes the tracker delete it instead.
    push(s);
    EXPECT_FALSE(tracker->activeId().has_value());
    await(tracker->discard(id)); // the workflow's own discard afterwards finds nothing to do
    EXPECT_TRUE(await(repo->loadAll()).isEmpty());
}

TEST_F(TrackerTest, AnExpiredOfferGetsAFinishedRowOfItsOwnBesideTheActiveRecord)
{
    started();
    const QString active = begin();
    IncomingTransferOffer offer;
    offer.offerId = QStringLiteral("o1");
    offer.fileName = QStringLiteral("late.bin");
    offer.sizeBytes = 4096;
    offer.peer.displayName = QStringLiteral("Lin");
    offer.peer.platform = PeerPlatform::android;
    // Nothing is returned to wait on here, so settle() has to run before the row is read. The row
    // is written as finished straight away, with 0 of 4096 bytes and the current time, and never
    // becomes the active record.
    tracker->recordExpiredOffer(offer);
    settle();
    EXPECT_EQ(tracker->activeId(), std::optional<QString>(active)) << "the running transfer's record stays";
    const QString id = incomingOfferHistoryId(QStringLiteral("o1"));
    EXPECT_EQ(row(id), QStringLiteral("failure,0/4096,incoming_offer_expired,%1,0,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("incoming_offer_expired")))
                           .arg(nowMs));
    EXPECT_EQ(l10n::transferErrorMessage(QStringLiteral("incoming_offer_expired")),
              l10n::appL10n().transferErrorIncomingOfferExpired());
}

TEST_F(TrackerTest, TerminalSnapshotWithoutActiveRecordWritesNothing)
{
    started();
    push(snapshot(PeerTransferStage::completed, 10));
    push(snapshot(PeerTransferStage::failed, 10));
    // Only the recovery made by start() is in the log, so both snapshots were dropped before they
    // reached the repository.
    EXPECT_EQ(repo->calls, QStringList{QStringLiteral("recover")});
}

TEST_F(TrackerTest, ZeroTotalInTheLastSnapshotKeepsTheStartSize)
{
    started();
    const QString id = begin(QStringLiteral("t1"), 777);
    // A total of 0 means the size is not known, so the 777 given at the begin stays, while the 5
    // transferred bytes are still taken over.
    push(snapshot(PeerTransferStage::failed, 5, 0));
    EXPECT_TRUE(row(id).startsWith(QStringLiteral("failure,5/777,internal,")));
}

TEST_F(TrackerTest, ProgressIsSavedEverySixteenMebibytes)
{
    started();
    const QString id = begin();
    // One byte short of 16 MiB (16,777,216), so nothing is saved and the log still holds just the
    // recovery and the begin.
    push(snapshot(PeerTransferStage::transferring, 16'777'215));
    EXPECT_EQ(repo->calls.size(), 2);
    push(snapshot(PeerTransferStage::transferring, 16'777'216));
    EXPECT_EQ(repo->calls.last(), QStringLiteral("progress peer:send:t1 16777216/100000000"));
    // The step is measured from the last saved value: 33,554,431 is only 16,777,215 bytes past
    // 16,777,216, so there is no new call.
    push(snapshot(PeerTransferStage::transferring, 33'554'431));
    EXPECT_EQ(repo->calls.size(), 3);
    // One byte more completes the second step, and the verifying stage counts like transferring.
    // The zero total falls back to the 90,000,000 of the begin, not to the 100,000,000 of earlier
    // snapshots.
    push(snapshot(PeerTransferStage::verifying, 33'554'432, 0));
    EXPECT_EQ(repo->calls.size(), 4);
    EXPECT_EQ(repo->calls.last(), QStringLiteral("progress peer:send:t1 33554432/90000000"));
    // Saving progress changes only the byte counts that matter here: the row stays in progress and
    // keeps the app_terminated outcome written ahead.
    EXPECT_EQ(row(id), QStringLiteral("failure,33554432/90000000,app_terminated,%1,1,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("app_terminated")))
                           .arg(nowMs));
}

TEST_F(TrackerTest, BeginningAnotherTransferStopsTheFirst)
{
    started();
    const QString first = begin(QStringLiteral("t1"));
    // Far below the 16 MiB step, so it is never saved as progress; the tracker has to remember it
    // for the closing row.
    push(snapshot(PeerTransferStage::transferring, 1234));
    nowMs += 1000;
    const QString second = begin(QStringLiteral("t2"));
    EXPECT_EQ(tracker->activeId(), second);
    EXPECT_EQ(row(first), QStringLiteral("failure,1234/100000000,cancelled,%1,0,%2")
                              .arg(l10n::appL10n().historyPreviousTransferStopped())
                              .arg(nowMs));
    EXPECT_TRUE(row(second).endsWith(QStringLiteral(",1,%1").arg(nowMs)));
    // The first row is closed before the second is begun. No progress entry appears, so the 1234
    // bytes in the first row came with the upsert itself.
    EXPECT_EQ(repo->calls, (QStringList{QStringLiteral("recover"), QStringLiteral("begin peer:send:t1"),
                                        QStringLiteral("upsert peer:send:t1"), QStringLiteral("begin peer:send:t2")}));
}

TEST_F(TrackerTest, BeginningAgainWithTheSameIdentifierRewritesTheRow)
{
    started();
    const QString id = begin(QStringLiteral("t1"));
    push(snapshot(PeerTransferStage::transferring, 20'000'000));
    EXPECT_TRUE(row(id).startsWith(QStringLiteral("failure,20000000/100000000,")));
    EXPECT_EQ(begin(QStringLiteral("t1")), id);
    // Reusing the active identifier does not close the old record first, as another identifier
    // would; the begin overwrites the same row and sets its bytes back to 0.
    EXPECT_EQ(repo->calls.filter(QStringLiteral("upsert")).size(), 0);
    EXPECT_TRUE(row(id).startsWith(QStringLiteral("failure,0/90000000,app_terminated,")));
    // The fresh record counts progress from zero again.
    push(snapshot(PeerTransferStage::transferring, 16'777'216));
    // If the mark of 20,000,000 from the first attempt were still in force, this smaller value
    // would not reach the next step and would not be saved.
    EXPECT_EQ(repo->calls.last(), QStringLiteral("progress peer:send:t1 16777216/100000000"));
}

TEST_F(TrackerTest, FinishFailureActsOnlyOnTheActiveIdentifier)
{
    started();
    const QString id = begin();
    // Neither a foreign identifier nor a missing one may close the running transfer, so a late
    // report about some other transfer does no harm to this one.
    tracker->finishFailure(QStringLiteral("peer:send:other"), QStringLiteral("io"));
    tracker->finishFailure(std::nullopt, QStringLiteral("io"));
    settle();
    EXPECT_EQ(tracker->activeId(), id);
    tracker->finishFailure(id, QStringLiteral("peer_unavailable"));
    settle();
    EXPECT_EQ(row(id), QStringLiteral("failure,0/90000000,peer_unavailable,%1,0,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("peer_unavailable")))
                           .arg(nowMs));
    // The record is no longer active, so this second failure is dropped and the first code stays
    // in the row.
    tracker->finishFailure(id, QStringLiteral("io"), QStringLiteral("late"));
    settle();
    EXPECT_TRUE(row(id).startsWith(QStringLiteral("failure,0/90000000,peer_unavailable,")));
}

TEST_F(TrackerTest, FinishFailureFromErrorComposesTheMessage)
{
    started();
    QString id = begin(QStringLiteral("a"));
    // A PlatformException supplies the code and the text, and the retryable entry in its details
    // decides whether the message speaks of resuming.
    tracker->finishFailureFromError(
        id, std::make_exception_ptr(core::PlatformException(QStringLiteral("io"), QStringLiteral("disk full"),
                                                            {{QStringLiteral("retryable"), channel::ChannelValue(true)}})));
    settle();
    const QString platformMessage = l10n::transferHistoryErrorMessage(QStringLiteral("io"), QStringLiteral("disk full"), true);
    EXPECT_TRUE(platformMessage.contains(QStringLiteral("disk full")));
    EXPECT_EQ(row(id), QStringLiteral("failure,0/90000000,io,%1,0,%2").arg(platformMessage).arg(nowMs));
    id = begin(QStringLiteral("b"));
    // Any other standard exception is stored under the code internal with its what() text, and as
    // not resumable.
    tracker->finishFailureFromError(id, std::make_exception_ptr(std::logic_error("bad state")));
    settle();
    EXPECT_EQ(row(id), QStringLiteral("failure,0/90000000,internal,%1,0,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("internal"), QStringLiteral("bad state"), false))
                           .arg(nowMs));
    // An offer that ran out unanswered is retryable (it may be sent again) but not resumable.
    id = begin(QStringLiteral("c"));
    tracker->finishFailureFromError(
        id, std::make_exception_ptr(core::PlatformException(QStringLiteral("offer_expired"), QStringLiteral("no answer"),
                                                            {{QStringLiteral("retryable"), channel::ChannelValue(true)}})));
    settle();
    // The expected text is built with false although the exception says retryable, because this
    // code overrides that flag.
    const QString expired = l10n::transferHistoryErrorMessage(QStringLiteral("offer_expired"), QStringLiteral("no answer"), false);
    EXPECT_FALSE(expired.contains(QStringLiteral("Resumable"))) << expired.toStdString();
    EXPECT_EQ(row(id), QStringLiteral("failure,0/90000000,offer_expired,%1,0,%2").arg(expired).arg(nowMs));
}

TEST_F(TrackerTest, DiscardDeletesTheInProgressRowWithoutAnEvent)
{
    started();
    const QString id = begin();
    // Discarding an identifier that is not active leaves the running record alone.
    await(tracker->discard(QStringLiteral("peer:send:other")));
    EXPECT_EQ(tracker->activeId(), id);
    await(tracker->discard(id));
    settle();
    EXPECT_FALSE(tracker->activeId().has_value());
    EXPECT_EQ(shell(QStringLiteral("SELECT count(*) FROM transfer_history;")), QStringLiteral("0"));
    // The row was never visible to loadAll(), so its removal is not announced either.
    EXPECT_EQ(repo->changeEvents, 0);
    // The discard also cleared the active record, so a completion arriving later must not bring
    // the row back; the discard stays the last call in the log.
    push(snapshot(PeerTransferStage::completed, 5));
    EXPECT_EQ(repo->calls.last(), QStringLiteral("discard ") + id);
}

TEST_F(TrackerTest, DisposeMidTransferClosesTheRowAndTheNextStartFindsNothing)
{
    started();
    const QString id = begin();
    push(snapshot(PeerTransferStage::transferring, 999));
    await(tracker->dispose());
    // The 999 bytes were too few for a progress save, so dispose took them from the last snapshot
    // it had seen. The message names the closing of the app as the reason, unlike the one for a
    // transfer replaced by another.
    EXPECT_EQ(row(id), QStringLiteral("failure,999/100000000,cancelled,%1,0,%2")
                           .arg(l10n::appL10n().historyAppClosedTransferStopped())
                           .arg(nowMs));
    // Snapshots after dispose are ignored; a second dispose and a start do nothing.
    push(snapshot(PeerTransferStage::completed, 5));
    await(tracker->dispose());
    tracker->start();
    settle();
    const int callsBefore = int(repo->calls.size());
    // The new tracker shares the repository and its log, so its start may add exactly one call,
    // the recovery.
    tracker = makeTracker();
    tracker->start();
    settle();
    EXPECT_EQ(repo->calls.size(), callsBefore + 1);
    // Goes to the inner repository to stay out of the log. A result of 0 means that no row was
    // still marked as in progress.
    EXPECT_EQ(await(repo->inner->recoverInterruptedPeerTransfers(QDateTime::currentDateTime(), QStringLiteral("x"),
                                                                 QStringLiteral("y"))),
              0);
}

TEST_F(TrackerTest, StreamErrorFinishesTheActiveRecord)
{
    started();
    const QString id = begin();
    push(snapshot(PeerTransferStage::transferring, 42));
    // A broken stream can report no further ending, so the tracker closes the row itself, with the
    // last known 42 bytes and the error's text under the code internal.
    sessions->feed->fail("engine stream broke");
    settle();
    EXPECT_FALSE(tracker->activeId().has_value());
    EXPECT_EQ(row(id), QStringLiteral("failure,42/100000000,internal,%1,0,%2")
                           .arg(l10n::transferHistoryErrorMessage(QStringLiteral("internal"), QStringLiteral("engine stream broke"),
                                                                  false))
                           .arg(nowMs));
}

TEST_F(TrackerTest, StreamErrorWithoutActiveRecordIsIgnored)
{
    started();
    sessions->feed->fail("engine stream broke");
    settle();
    // The earlier stream error neither wrote a row nor stops a later transfer from being recorded.
    begin();
    EXPECT_EQ(repo->calls, (QStringList{QStringLiteral("recover"), QStringLiteral("begin peer:send:t1")}));
}

TEST_F(TrackerTest, StartRecoversRowsLeftByAnEarlierRun)
{
    // Planted through the inner repository, so the tracker has not seen this row and it does not
    // show up in the call log.
    await(repo->inner->beginPeerTransfer(historyRecord(QStringLiteral("peer:receive:old"), 10, TransferHistoryResult::failure)));
    // Set before start(), because recovery stamps the row with the clock's time as its completion
    // time.
    nowMs = 1'800'000'000'000;
    tracker->start();
    settle();
    const QString message = l10n::transferHistoryErrorMessage(QStringLiteral("app_terminated"));
    EXPECT_TRUE(message.startsWith(l10n::transferErrorMessage(QStringLiteral("app_terminated"))));
    EXPECT_TRUE(message.contains(QStringLiteral("app_terminated")));
    EXPECT_EQ(row(QStringLiteral("peer:receive:old")),
              QStringLiteral("failure,10/1000,app_terminated,%1,0,%2").arg(message).arg(nowMs));
    // Recovery turns the leftover into a finished row, which makes it visible and so raises a
    // change event.
    EXPECT_EQ(repo->changeEvents, 1);
    EXPECT_EQ(await(repo->loadAll()).size(), 1);
}

TEST_F(TrackerTest, FailedInProgressWriteFailsTheBeginAndLeavesNothingActive)
{
    started();
    // With the real repository closed underneath, the write ahead fails. The begin must pass that
    // error on and must not leave an active identifier that has no row behind it.
    await(repo->inner->dispose());
    EXPECT_THROW(begin(), core::StateError);
    EXPECT_FALSE(tracker->activeId().has_value());
}

TEST_F(TrackerTest, NewerHistoryFileLetsTransfersGoOnUnrecorded)
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    // Version 4 marks the file as written by a newer schema than the repository accepts. It has to
    // be in place before started(), whose recovery is the first call to meet it.
    shell(QStringLiteral("CREATE TABLE t (x); PRAGMA user_version = 4;"));
    const QByteArray before = test::fileDigest(path());
    started();
    // The begin still returns its usual identifier, so the caller can carry on with the transfer,
    // but no record becomes active and the later completion causes no repository call.
    const QString id = begin();
    EXPECT_EQ(id, QStringLiteral("peer:send:t1"));
    EXPECT_FALSE(tracker->activeId().has_value());
    push(snapshot(PeerTransferStage::completed, 5));
    EXPECT_EQ(repo->calls, (QStringList{QStringLiteral("recover"), QStringLiteral("begin peer:send:t1")}));
    // Comparing digests shows that not a byte of the newer file was changed, which checking the
    // table alone would not prove.
    EXPECT_EQ(test::fileDigest(path()), before);
}
