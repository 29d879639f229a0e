// The resumable transfer coordinator against fakes of the host, presence, the session stream,
// the prompt and the history, over a real store in a temporary preferences file.
#include "resumable_fakes.h"

#include "core/preferences_store.h"
#include "l10n/transfer_error_messages.h"
#include "modules/peer_transfer/services/resumable/stored_resumable_transfer_coordinator.h"
#include "support/async_test.h"
#include "support/preferences_test.h"
#include "../l10n/qstring_printer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace wendro;
using namespace wendro::peer_transfer;

namespace {

// 16 MiB is 16,777,216 bytes, the step by which progress has to grow before the tests expect it to
// be saved. They push exact multiples and multiples minus one to hit both sides of that limit.
constexpr std::int64_t kMiB16 = 16 * 1024 * 1024;
// The two ids have the same length and differ in all 64 characters, so a comparison between them
// can't match by accident.
const QString kDevice = QString(64, QLatin1Char('d'));
const QString kOtherDevice = QString(64, QLatin1Char('e'));

// Tests keep the device id and change the revision to stand for the same device announcing itself
// anew, or change the availability to hold a prompt back.
NearbyPeer peerOf(const QString &deviceId, const QString &name, const QByteArray &revision,
                  PeerAvailability availability = PeerAvailability::ready)
{
    NearbyPeer peer;
    peer.deviceId = deviceId;
    peer.displayName = name;
    peer.revision = revision;
    peer.availability = availability;
    return peer;
}

// The token is built from the name so that tests can predict what the fakes record: "a.bin" gives
// "token-a.bin", which then shows up in the retain call and in the list of released tokens.
TransferFile fileOf(const QString &name, std::int64_t size)
{
    TransferFile file;
    file.displayName = name;
    file.sourceToken = QStringLiteral("token-") + name;
    file.sizeBytes = size;
    return file;
}

// The total size is added up from the listed files, so files of 300 and 200 bytes make a folder of
// 500. A test that edits a copy has to adjust both numbers itself.
TransferFile folderOf(const QString &name, QList<TransferFolderFile> files, QStringList directories)
{
    TransferFile folder;
    folder.displayName = name;
    folder.sourceToken = QStringLiteral("token-") + name;
    folder.kind = TransferSourceKind::folder;
    folder.files = std::move(files);
    folder.directories = std::move(directories);
    // The loop has to read folder.files, because the files parameter has already been moved from.
    for (const TransferFolderFile &file : folder.files)
        folder.sizeBytes += file.sizeBytes;
    return folder;
}

// Without a failure argument the snapshot carries no failure record at all, which the terminal
// cases treat as a different input from a record that is not retryable.
TransferSnapshot snapshotAt(PeerTransferStage stage, std::int64_t bytes, std::optional<TransferFailure> failure = {})
{
    TransferSnapshot snapshot;
    snapshot.stage = stage;
    snapshot.transferredBytes = bytes;
    snapshot.failure = std::move(failure);
    return snapshot;
}

// Records what the coordinator tells whoever shows a resumed send.
struct RecordingResumedSends : ResumedSendObserver {
    void resumedSendStarting(const ResumableTransferTask &task, const NearbyPeer &peer) override
    {
        // Ids are cut to their first four characters, so a transfer id of 32 times 'a' sent to
        // Desk is recorded as "start:aaaa:Desk".
        calls.append(QStringLiteral("start:%1:%2").arg(task.transferId.left(4), peer.displayName));
    }
    void resumedSendOffered(const QString &transferId) override { calls.append(QStringLiteral("offered:") + transferId.left(4)); }
    void resumedSendFailed(const QString &transferId, const QString &code) override
    {
        calls.append(QStringLiteral("failed:%1:%2").arg(transferId.left(4), code));
    }
    // All three callbacks append to this one list, so comparing it also checks the order in which
    // they came.
    QStringList calls;
};

// Fixture that puts a coordinator between a real store and the fakes. A test either calls
// started() at once, or calls make(), fills the store and then starts, when it matters what the
// coordinator finds at start. Input then goes in through the push helpers, which return once the
// reaction has been written.
class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The preferences file sits in a subfolder of its own, which the failed write test can
        // remove and replace without touching the temporary directory itself.
        prefs = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p/prefs.json"))));
        store = std::make_shared<ResumableTransferStore>(prefs);
    }
    void TearDown() override
    {
        // Waits for the coordinator to shut down while the store and the fakes still exist. Tests
        // that have already disposed it come through here too, so a second dispose has to be
        // harmless.
        if (coordinator)
            test::await(coordinator->dispose());
    }

    std::shared_ptr<StoredResumableTransferCoordinator> make()
    {
        // The clock is a lambda that reads the fixture's now at each call, so a test moves time by
        // assigning to now. It holds a plain pointer to the fixture, so the coordinator must not
        // ask for the time after the fixture is gone.
        coordinator = std::make_shared<StoredResumableTransferCoordinator>(
            store, platform, presence, sessions, presenter, history, lifecycle, [this] { return now; });
        // Set before start() so that no resumed send can begin without being recorded.
        coordinator->setResumedSendObserver(resumedSends);
        return coordinator;
    }
    std::shared_ptr<StoredResumableTransferCoordinator> started()
    {
        make()->start();
        test::settleWrites(*prefs);
        return coordinator;
    }
    // The order matters. Events are drained first so that the pushed value reaches the
    // coordinator, then its writes finish, then open prompts run to their end. A decision may
    // itself write or remove a task, hence the second wait for writes. A test that holds a prompt
    // open must use drainEvents instead, as this would wait for that prompt.
    void settle()
    {
        test::drainEvents(10);
        test::settleWrites(*prefs);
        test::await(coordinator->promptsSettled());
        test::settleWrites(*prefs);
    }
    // The list stands for everything nearby at that moment: leaving a device out means it has
    // gone, and an empty list means that nobody is there.
    void pushPeers(QList<NearbyPeer> peers)
    {
        presence->peers.push(peers);
        settle();
    }
    void pushSnapshot(const TransferSnapshot &snapshot)
    {
        sessions->snapshots.push(snapshot);
        settle();
    }
    // A stored outgoing task of 100 MiB to kDevice, interrupted at `transferred`.
    ResumableTransferTask storeOutgoing(const QString &id, std::int64_t transferred = 0, const QString &device = kDevice)
    {
        // The task is put straight into the store, not through beginOutgoing. So the host records
        // no retain call and the task does not become the active one, just like a task left over
        // from an earlier run.
        ResumableTransferTask task;
        task.transferId = id;
        task.direction = ResumableTransferDirection::outgoing;
        task.peerDeviceId = device;
        // Differs from the names the peers announce, so a prompt that shows "Desk" must have taken
        // the name from the live device and not from the record.
        task.peerDisplayName = QStringLiteral("Old name");
        task.fileName = QStringLiteral("movie.mkv");
        task.sizeBytes = 100 * 1024 * 1024;
        // An hour before now, so that the resume test can tell the first start time from the time
        // of the resume.
        task.createdAt = now.addSecs(-3600);
        task.updatedAt = now.addSecs(-60);
        // Six days ahead, so moving the clock by seven days takes the task past its expiry.
        task.expiresAt = now.addDays(6);
        task.transferredBytes = transferred;
        test::await(store->put(task));
        return task;
    }
    TransferFile beginSend(const TransferFile &file, const NearbyPeer &peer)
    {
        // An exception from beginOutgoing comes out of the await, which is what lets tests wrap
        // this helper in EXPECT_THROW.
        return test::await(coordinator->beginOutgoing(file, peer));
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // preferences, the store and the coordinator, which is declared last and goes first.
    QTemporaryDir dir;
    // A fixed instant in place of the real clock, so that expiry can be tested to the exact
    // millisecond.
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'760'000'000'000);
    std::shared_ptr<core::PreferencesStore> prefs;
    std::shared_ptr<ResumableTransferStore> store;
    std::shared_ptr<test::FakeResumePlatform> platform = std::make_shared<test::FakeResumePlatform>();
    std::shared_ptr<test::FakePresence> presence = std::make_shared<test::FakePresence>();
    std::shared_ptr<test::FakeSessions> sessions = std::make_shared<test::FakeSessions>();
    std::shared_ptr<test::FakeResumePresenter> presenter = std::make_shared<test::FakeResumePresenter>();
    std::shared_ptr<test::FakeResumedHistory> history = std::make_shared<test::FakeResumedHistory>();
    std::shared_ptr<core::AppLifecycleSource> lifecycle = std::make_shared<core::AppLifecycleSource>();
    std::shared_ptr<RecordingResumedSends> resumedSends = std::make_shared<RecordingResumedSends>();
    std::shared_ptr<StoredResumableTransferCoordinator> coordinator;
};

// --- outgoing and incoming tasks ----------------------------------------------------------------

TEST_F(CoordinatorTest, BeginOutgoingRetainsStoresAndActivatesANewTask)
{
    started();
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    const TransferFile sent = beginSend(fileOf(QStringLiteral("a.bin"), 5000), desk);
    ASSERT_TRUE(sent.transferId.has_value());
    const QString id = *sent.transferId;
    EXPECT_TRUE(isResumableTransferId(id));
    EXPECT_FALSE(sent.resumeRequested);
    // The retain call already carries the id that the send returns, so the id must be chosen
    // before the host is asked to keep the source.
    EXPECT_EQ(platform->calls, QStringList{QStringLiteral("retain:token-a.bin:") + id});
    const std::optional<ResumableTransferTask> task = store->find(id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->direction, ResumableTransferDirection::outgoing);
    EXPECT_EQ(task->peerDeviceId, kDevice);
    EXPECT_EQ(task->peerDisplayName, QStringLiteral("Desk"));
    EXPECT_EQ(task->fileCount, 1);
    EXPECT_EQ(task->directoryCount, 0);
    EXPECT_EQ(task->createdAt, now);
    // 604,800 seconds are 7 times 86,400, which is seven days from the moment the task is created.
    EXPECT_EQ(task->expiresAt, now.addSecs(604'800));
    // A single file gets no fingerprint. Folders do, as the tests for changed sources check.
    EXPECT_FALSE(task->sourceManifestFingerprint.has_value());
    EXPECT_EQ(coordinator->activeTransferId(), id);
}

TEST_F(CoordinatorTest, BeginOutgoingReusesAStoredTaskOnlyForTheSameDevice)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')), 4096);
    // The file claims the stored task by carrying its id together with the resume flag. Name and
    // size match the stored record as well.
    TransferFile again = fileOf(QStringLiteral("movie.mkv"), 100 * 1024 * 1024).copyWithResume(QString(32, QLatin1Char('a')), true);

    const TransferFile reused = beginSend(again, peerOf(kDevice, QStringLiteral("Desk"), "r1"));
    EXPECT_EQ(reused.transferId, QString(32, QLatin1Char('a')));
    EXPECT_TRUE(reused.resumeRequested);
    // Reusing a task must not retain its source a second time. storeOutgoing makes no host call
    // either, so the list has to be empty here.
    EXPECT_TRUE(platform->calls.isEmpty());
    EXPECT_EQ(coordinator->activeTransferId(), QString(32, QLatin1Char('a')));

    // The same file with the same id goes to another device. It must get an id of its own and a
    // second record, or the first device's progress would be taken for the second one's.
    const TransferFile fresh = beginSend(again, peerOf(kOtherDevice, QStringLiteral("Laptop"), "r9"));
    EXPECT_NE(fresh.transferId, QString(32, QLatin1Char('a')));
    EXPECT_EQ(store->tasks().size(), 2);
}

TEST_F(CoordinatorTest, AFailedRetainStoresNothingAndAFailedWriteDiscardsTheRetainedSource)
{
    started();
    // In the first half the host refuses to retain the source, so nothing may have been stored or
    // activated by the time the exception arrives.
    platform->retainError = std::make_exception_ptr(test::platformError(QStringLiteral("file_access_lost")));
    EXPECT_THROW(beginSend(fileOf(QStringLiteral("a"), 1), peerOf(kDevice, QStringLiteral("Desk"), "r")),
                 core::PlatformException);
    EXPECT_TRUE(store->tasks().isEmpty());
    EXPECT_FALSE(coordinator->activeTransferId().has_value());

    platform->retainError = nullptr;
    platform->calls.clear();
    // The folder of the preferences file is replaced by a plain file with the same name. A write
    // then can't create anything below that path, which makes the store fail after the host has
    // already retained the source.
    const QString folder = QFileInfo(prefs->filePath()).absolutePath();
    QDir(folder).removeRecursively();
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_THROW(beginSend(fileOf(QStringLiteral("a"), 1), peerOf(kDevice, QStringLiteral("Desk"), "r")), core::StateError);
    // The two calls are the retain and the discard that undoes it. Without the second, the host
    // would hold on to a source that no stored task refers to.
    ASSERT_EQ(platform->calls.size(), 2);
    EXPECT_TRUE(platform->calls[1].startsWith(QStringLiteral("discard:")));
    EXPECT_TRUE(platform->calls[1].endsWith(QStringLiteral(":keep")));
    EXPECT_FALSE(coordinator->activeTransferId().has_value());
}

IncomingTransferOffer offerOf(std::optional<QString> transferId, const QString &device = kDevice, bool resume = true)
{
    // The defaults describe an offer that asks to resume and comes from kDevice. Two calls with
    // the same id give equal offers, so a test can store one and change a single detail of the
    // next.
    IncomingTransferOffer offer;
    offer.offerId = QStringLiteral("offer-1");
    offer.transferId = std::move(transferId);
    offer.resumeRequested = resume;
    offer.peer = peerOf(device, QStringLiteral("Phone"), "rp");
    offer.fileName = QStringLiteral("clip.mov");
    offer.sizeBytes = 9000;
    offer.fileCount = 1;
    return offer;
}

TEST_F(CoordinatorTest, BeginIncomingNeedsA32DigitLowerCaseTransferId)
{
    started();
    // One id is missing, one is a digit short and one has the right length but upper case letters.
    // All three must be turned away before a record is written.
    for (const std::optional<QString> &id : {std::optional<QString>(), std::optional<QString>(QString(31, QLatin1Char('a'))),
                                            std::optional<QString>(QString(32, QLatin1Char('A')))}) {
        // Caught by hand and not with EXPECT_THROW, because the message is compared as well and a
        // wrongly accepted id should be named in the output.
        try {
            test::await(coordinator->beginIncoming(offerOf(id)));
            ADD_FAILURE() << "accepted " << id.value_or(QStringLiteral("<none>")).toStdString();
        } catch (const core::FormatException &error) {
            EXPECT_EQ(error.message(), QStringLiteral("接收请求缺少有效的续传任务 ID"));
        }
    }
    EXPECT_TRUE(store->tasks().isEmpty());

    test::await(coordinator->beginIncoming(offerOf(QString(32, QLatin1Char('b')))));
    const auto task = store->find(QString(32, QLatin1Char('b')));
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->direction, ResumableTransferDirection::incoming);
    EXPECT_EQ(task->peerDeviceId, kDevice);
    EXPECT_EQ(task->fileName, QStringLiteral("clip.mov"));
    EXPECT_EQ(coordinator->activeTransferId(), QString(32, QLatin1Char('b')));
    // An id not seen before has no earlier partial data, so accepting it must not ask the host to
    // drop any.
    EXPECT_TRUE(platform->discards().isEmpty());
}

TEST_F(CoordinatorTest, AnOfferFromAnotherDeviceUnderAStoredIdNeverContinuesThatTasksPartialData)
{
    started();
    const QString id = QString(32, QLatin1Char('c'));
    test::await(coordinator->beginIncoming(offerOf(id)));
    // Ends the active transfer but leaves its record in the store, which is the state in which a
    // second offer can find it.
    coordinator->deactivate(id);

    // Same device again: its own partial data stays for the engine to continue.
    test::await(coordinator->beginIncoming(offerOf(id)));
    EXPECT_TRUE(platform->discards().isEmpty());
    coordinator->deactivate(id);

    // Another device claiming the id: the silent resume is refused, and accepting it as a new
    // transfer first drops the earlier device's partial data.
    IncomingTransferOffer foreign = offerOf(id, kOtherDevice);
    EXPECT_FALSE(coordinator->incomingTaskFor(foreign).has_value());
    test::await(coordinator->beginIncoming(foreign));
    EXPECT_EQ(platform->discards(), QStringList{QStringLiteral("discard:%1:delete").arg(id)});
    // The record under this id is replaced, not doubled: it now belongs to the other device, in
    // step with the partial data that was just dropped.
    EXPECT_EQ(store->find(id)->peerDeviceId, kOtherDevice);
}

// One way in which a second offer may differ from the stored task. The edit is applied to an offer
// equal to the stored one, and a row changes either that offer or the clock, so a failure points
// to a single rule.
struct IncomingCase {
    const char *name;
    std::function<void(IncomingTransferOffer &)> edit;
    qint64 ageSeconds;
    bool found;
};

class IncomingTasks : public CoordinatorTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingTasks, AreFoundOnlyForAMatchingResumeOfTheSameDevice)
{
    started();
    const QString id = QString(32, QLatin1Char('f'));
    // The task is stored by the coordinator itself, so its expiry is counted from now and the age
    // of the row is measured from the same moment.
    test::await(coordinator->beginIncoming(offerOf(id)));
    coordinator->deactivate(id);
    now = now.addSecs(GetParam().ageSeconds);
    IncomingTransferOffer offer = offerOf(id);
    GetParam().edit(offer);
    const std::optional<ResumableTransferTask> task = coordinator->incomingTaskFor(offer);
    EXPECT_EQ(task.has_value(), GetParam().found);
    // Finding a task does not activate it. The caller does that in a second step, and the active
    // id must then be the one from the offer.
    if (task) {
        coordinator->activateIncomingResume(*task);
        EXPECT_EQ(coordinator->activeTransferId(), id);
    }
}

// The last two rows mark the expiry limit. Stored at time 0 the task expires at 604,800 seconds:
// at exactly that age it is already gone, while at 604,799 one second is left and it is found. The
// final lambda names the tests after their rows, so row names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, IncomingTasks,
    ::testing::Values(IncomingCase{"Match", [](IncomingTransferOffer &) {}, 0, true},
                      IncomingCase{"NoResumeFlag", [](IncomingTransferOffer &o) { o.resumeRequested = false; }, 0, false},
                      IncomingCase{"OtherDevice", [](IncomingTransferOffer &o) { o.peer.deviceId = kOtherDevice; }, 0, false},
                      IncomingCase{"OtherSize", [](IncomingTransferOffer &o) { o.sizeBytes += 1; }, 0, false},
                      IncomingCase{"OtherName", [](IncomingTransferOffer &o) { o.fileName = QStringLiteral("x"); }, 0, false},
                      IncomingCase{"NowAFolder", [](IncomingTransferOffer &o) { o.isFolder = true; }, 0, false},
                      IncomingCase{"NoTransferId", [](IncomingTransferOffer &o) { o.transferId.reset(); }, 0, false},
                      IncomingCase{"ExpiresExactlyNow", [](IncomingTransferOffer &) {}, 604'800, false},
                      IncomingCase{"OneSecondBeforeExpiry", [](IncomingTransferOffer &) {}, 604'799, true}),
    [](const ::testing::TestParamInfo<IncomingCase> &info) { return std::string(info.param.name); });

// --- snapshots ------------------------------------------------------------------------------------

struct TerminalCase {
    const char *name;
    PeerTransferStage stage;
    std::optional<bool> retryable; // none: no failure record
    bool kept;
    const char *discard; // the host call, or "" for none
};

class TerminalSnapshots : public CoordinatorTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalSnapshots, KeepDiscardOrAbandonTheActiveTask)
{
    // The send is made active first, since snapshots carry no id and can only be meant for the
    // active task.
    started();
    const TransferFile sent = beginSend(fileOf(QStringLiteral("a.bin"), 50'000'000), peerOf(kDevice, QStringLiteral("Desk"), "r1"));
    const QString id = *sent.transferId;
    platform->calls.clear();
    // Moves the clock so that renewed times can be told from the original ones. A task that is
    // kept must expire 604,900 seconds after it was created, which is 100 more than at first.
    now = now.addSecs(100);
    std::optional<TransferFailure> failure;
    if (GetParam().retryable)
        failure = TransferFailure{QStringLiteral("network_changed"), *GetParam().retryable, QString()};
    pushSnapshot(snapshotAt(GetParam().stage, 30'000'000, failure));

    const std::optional<ResumableTransferTask> task = store->find(id);
    EXPECT_EQ(task.has_value(), GetParam().kept);
    if (task) {
        // 30,000,000 is not a multiple of 16 MiB, so this shows that a failure stores the exact
        // count and does not wait for the next step.
        EXPECT_EQ(task->transferredBytes, 30'000'000);
        EXPECT_EQ(task->expiresAt, now.addSecs(604'800));
        EXPECT_EQ(task->updatedAt, now);
    }
    const QString expectedDiscard = QString::fromLatin1(GetParam().discard);
    EXPECT_EQ(platform->discards(), expectedDiscard.isEmpty() ? QStringList{}
                                                              : QStringList{QStringLiteral("discard:%1:%2").arg(id, expectedDiscard)});
    // Holds for the kept task too: it stays stored for a resume but no longer counts as active, or
    // it would block prompts.
    EXPECT_FALSE(coordinator->activeTransferId().has_value());
}

// A failure without a record is handled like a final one and its data is deleted. Only a failure
// marked as retryable keeps the task. Completion discards with "keep", since what was received is
// finished and not left over.
INSTANTIATE_TEST_SUITE_P(
    Stages, TerminalSnapshots,
    ::testing::Values(TerminalCase{"Completed", PeerTransferStage::completed, std::nullopt, false, "keep"},
                      TerminalCase{"FailedRetryable", PeerTransferStage::failed, true, true, ""},
                      TerminalCase{"FailedFinal", PeerTransferStage::failed, false, false, "delete"},
                      TerminalCase{"FailedWithoutRecord", PeerTransferStage::failed, std::nullopt, false, "delete"},
                      TerminalCase{"Cancelled", PeerTransferStage::cancelled, std::nullopt, false, "delete"}),
    [](const ::testing::TestParamInfo<TerminalCase> &info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, ProgressIsSavedEvery16MiBAndClampedToTheSize)
{
    started();
    const std::int64_t size = 3 * kMiB16;
    const QString id = *beginSend(fileOf(QStringLiteral("big"), size), peerOf(kDevice, QStringLiteral("Desk"), "r")).transferId;
    QStringList saved;
    // Notes the stored count on every change of the preferences, so the list shows how many writes
    // there were and not just the last value. It is connected after beginSend has finished, which
    // keeps the write that creates the task out of it.
    QObject::connect(prefs.get(), &core::PreferencesStore::changed, prefs.get(), [&](const QString &) {
        if (auto task = store->find(id))
            saved.append(QString::number(task->transferredBytes));
    });
    struct Step {
        std::int64_t bytes;
        bool saves;
    };
    // The next save is due 16,777,216 bytes after the last saved value. So 16,777,215 saves
    // nothing and 16,777,216 does; 33,554,431 is one byte short again. size + 5000 is cut to
    // 50,331,648, exactly one step further, and is saved. size + 9000 is cut to the same value,
    // brings no gain and causes no write.
    const Step steps[] = {{kMiB16 - 1, false}, {kMiB16, true},         {2 * kMiB16 - 1, false},
                          {2 * kMiB16, true},  {size + 5000, true},    {size + 9000, false}};
    QStringList expected;
    for (const Step &step : steps) {
        pushSnapshot(snapshotAt(PeerTransferStage::transferring, step.bytes));
        if (step.saves)
            expected.append(QString::number(std::min(step.bytes, size)));
        EXPECT_EQ(saved, expected) << step.bytes;
    }
    EXPECT_EQ(store->find(id)->transferredBytes, size);
}

TEST_F(CoordinatorTest, SnapshotsWithoutAnActiveTaskChangeNothing)
{
    started();
    // The task is in the store but was not activated, so neither the large progress nor the
    // cancellation may be applied to it.
    storeOutgoing(QString(32, QLatin1Char('a')), 10);
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 5 * kMiB16));
    pushSnapshot(snapshotAt(PeerTransferStage::cancelled, 0));
    EXPECT_EQ(store->find(QString(32, QLatin1Char('a')))->transferredBytes, 10);
    EXPECT_TRUE(platform->calls.isEmpty());
}

TEST_F(CoordinatorTest, AResumedIncomingTaskSavesFromItsStoredProgress)
{
    started();
    const QString id = QString(32, QLatin1Char('9'));
    IncomingTransferOffer offer = offerOf(id);
    // Four steps long, so that progress of three steps is a real value and not one cut down to the
    // size.
    offer.sizeBytes = 4 * kMiB16;
    test::await(coordinator->beginIncoming(offer));
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 2 * kMiB16));
    coordinator->deactivate(id);
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 3 * kMiB16)); // not active: ignored
    EXPECT_EQ(store->find(id)->transferredBytes, 2 * kMiB16);

    const auto task = coordinator->incomingTaskFor(offer);
    ASSERT_TRUE(task.has_value());
    // Activation has to take the stored 2 steps as the last saved value. If it began at zero, the
    // next snapshot, one byte short of 3 steps, would already be saved.
    coordinator->activateIncomingResume(*task);
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 3 * kMiB16 - 1)); // below the threshold
    EXPECT_EQ(store->find(id)->transferredBytes, 2 * kMiB16);
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 3 * kMiB16));
    EXPECT_EQ(store->find(id)->transferredBytes, 3 * kMiB16);
}

// --- expiry -------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, TasksExpireAtExactlySevenDaysAtStartAndOnReturnToTheForeground)
{
    // Not started yet, because start() prunes and both tasks must be in the store with their final
    // expiry times before that happens.
    make();
    ResumableTransferTask exact = storeOutgoing(QString(32, QLatin1Char('1')));
    ResumableTransferTask later = storeOutgoing(QString(32, QLatin1Char('2')));
    // One task expires at this very instant and the other a millisecond later. Only the first may
    // be removed at start, so an expiry equal to now counts as expired.
    later.expiresAt = now.addMSecs(1);
    exact.expiresAt = now;
    test::await(store->put(exact));
    test::await(store->put(later));
    coordinator->start();
    settle();
    EXPECT_FALSE(store->find(exact.transferId).has_value());
    EXPECT_EQ(platform->discards(), QStringList{QStringLiteral("discard:%1:delete").arg(exact.transferId)});

    // While the application stays in the foreground nothing is pruned, however late it gets.
    now = now.addMSecs(5);
    // The remaining task is now 4 ms past its expiry, but becoming inactive is not a return to the
    // foreground, so it must still be there.
    Q_EMIT lifecycle->stateChanged(core::AppLifecycleState::inactive);
    settle();
    EXPECT_TRUE(store->find(later.transferId).has_value());
    Q_EMIT lifecycle->stateChanged(core::AppLifecycleState::resumed);
    settle();
    EXPECT_FALSE(store->find(later.transferId).has_value());
}

TEST_F(CoordinatorTest, AbandonWithoutANativeCleanupStillRemovesTheTaskAndAFailedDiscardKeepsIt)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')));
    storeOutgoing(QString(32, QLatin1Char('b')));
    // This exception is how a host without the cleanup call answers. There is nothing to clean up
    // then, so the record is removed all the same.
    platform->discardError = std::make_exception_ptr(core::MissingPluginException(QStringLiteral("not implemented")));
    test::await(coordinator->abandon(QString(32, QLatin1Char('a'))));
    EXPECT_FALSE(store->find(QString(32, QLatin1Char('a'))).has_value());

    // A host that has the call but fails in it is different: the error reaches the caller and the
    // record stays, so the id needed for another attempt is not lost.
    platform->discardError = std::make_exception_ptr(test::platformError(QStringLiteral("io")));
    EXPECT_THROW(test::await(coordinator->abandon(QString(32, QLatin1Char('b')))), core::PlatformException);
    EXPECT_TRUE(store->find(QString(32, QLatin1Char('b'))).has_value());
    // Without an id there is nothing to abandon. The discard error is still set, so this would
    // throw if the call went on to the host.
    test::await(coordinator->abandon(std::nullopt));
}

// --- partial receives ---------------------------------------------------------------------------

// Every way an incoming task ends for good has the host drop its partial data; a completed one
// only lets go of the record, and a retryable failure keeps everything for the resume.
class IncomingEnds;

// Takes the fixture as a parameter of its function, while the fixture takes this struct as its
// test parameter. Neither can be complete first, hence the forward declaration above.
struct IncomingEndCase {
    const char *name;
    std::function<void(IncomingEnds &, StoredResumableTransferCoordinator &, const QString &id)> end;
    const char *discard; // "" for none
    bool kept;
};

// The table's lambdas are not members of the fixture and can't reach its protected helpers, so the
// few they need are offered here as public methods.
class IncomingEnds : public CoordinatorTest, public ::testing::WithParamInterface<IncomingEndCase> {
public:
    void push(const TransferSnapshot &snapshot) { pushSnapshot(snapshot); }
    void age(qint64 seconds) { now = now.addSecs(seconds); }
    std::shared_ptr<core::AppLifecycleSource> lifecycleSource() { return lifecycle; }
    void drain() { settle(); }
};

TEST_P(IncomingEnds, DropThePartialDataUnlessTheTransferCanStillResume)
{
    started();
    const QString id = QString(32, QLatin1Char('7'));
    test::await(coordinator->beginIncoming(offerOf(id)));
    // The transfer is still active at this point. Rows that need it to be inactive, such as those
    // about pruning, deactivate it themselves.
    GetParam().end(*this, *coordinator, id);
    // Under load the store's write may still be on its way.
    EXPECT_TRUE(test::spinUntil([&] { return store->find(id).has_value() == GetParam().kept; })) << "the awaited state never came";
    const QString expected = QString::fromLatin1(GetParam().discard);
    EXPECT_EQ(platform->discards(), expected.isEmpty() ? QStringList{} : QStringList{QStringLiteral("discard:%1:%2").arg(id, expected)});
    EXPECT_EQ(store->find(id).has_value(), GetParam().kept);
}

// The offer from another device expects both a deletion and a stored record: the data of the first
// device is dropped, and the id then belongs to the second. In the pruning rows 604,800 seconds
// removes the task and 604,799 leaves it.
INSTANTIATE_TEST_SUITE_P(
    Ways, IncomingEnds,
    ::testing::Values(
        IncomingEndCase{"Completed", [](IncomingEnds &t, auto &, const QString &) { t.push(snapshotAt(PeerTransferStage::completed, 9000)); },
                        "keep", false},
        IncomingEndCase{"FailedFinal",
                        [](IncomingEnds &t, auto &, const QString &) {
                            t.push(snapshotAt(PeerTransferStage::failed, 10, TransferFailure{QStringLiteral("integrity_failed"), false, QString()}));
                        },
                        "delete", false},
        IncomingEndCase{"FailedRetryable",
                        [](IncomingEnds &t, auto &, const QString &) {
                            t.push(snapshotAt(PeerTransferStage::failed, 10, TransferFailure{QStringLiteral("network_changed"), true, QString()}));
                        },
                        "", true},
        IncomingEndCase{"CancelledBySender", [](IncomingEnds &t, auto &, const QString &) { t.push(snapshotAt(PeerTransferStage::cancelled, 10)); },
                        "delete", false},
        IncomingEndCase{"OfferOfAnotherDeviceUnderItsId",
                        [](IncomingEnds &, StoredResumableTransferCoordinator &c, const QString &id) {
                            c.deactivate(id);
                            test::await(c.beginIncoming(offerOf(id, kOtherDevice)));
                        },
                        "delete", true},
        IncomingEndCase{"PrunedAtExactlySevenDays",
                        [](IncomingEnds &t, StoredResumableTransferCoordinator &c, const QString &id) {
                            c.deactivate(id);
                            t.age(604'800);
                            Q_EMIT t.lifecycleSource()->stateChanged(core::AppLifecycleState::resumed);
                            t.drain();
                        },
                        "delete", false},
        IncomingEndCase{"NotPrunedOneSecondBefore",
                        [](IncomingEnds &t, StoredResumableTransferCoordinator &c, const QString &id) {
                            c.deactivate(id);
                            t.age(604'799);
                            Q_EMIT t.lifecycleSource()->stateChanged(core::AppLifecycleState::resumed);
                            t.drain();
                        },
                        "", true}),
    [](const ::testing::TestParamInfo<IncomingEndCase> &info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, AtStartTheHostDropsEveryPartialReceiveButThoseOfUnexpiredIncomingTasks)
{
    // start() is put off until the four tasks are stored, because the sweep takes place at start
    // and works from what the store holds then.
    make();
    const QString live = QString(32, QLatin1Char('1'));
    const QString expired = QString(32, QLatin1Char('2'));
    const QString outgoing = QString(32, QLatin1Char('3'));
    const QString liveToo = QString(32, QLatin1Char('4'));
    // All three are stored as ordinary receives, and then their expiry is overwritten: one ends a
    // millisecond from now, one at this instant and one in three days.
    for (const auto &[id, expiresAt] : {std::pair{live, now.addMSecs(1)}, std::pair{expired, now}, std::pair{liveToo, now.addDays(3)}}) {
        IncomingTransferOffer offer = offerOf(id);
        test::await(coordinator->beginIncoming(offer));
        coordinator->deactivate(id);
        test::await(store->put(store->find(id)->copyWithProgress(expiresAt, 0, now)));
    }
    // Unexpired, yet it must not appear among the ids to keep, because a send has no partial
    // receive on this device.
    storeOutgoing(outgoing);

    coordinator->start();
    settle();
    ASSERT_TRUE(test::spinUntil([&] { return !platform->staleSweeps.isEmpty(); }));
    // The expired task is abandoned first, then one sweep keeps the two that can still resume.
    EXPECT_EQ(platform->discards(), QStringList{QStringLiteral("discard:%1:delete").arg(expired)});
    EXPECT_EQ(platform->staleSweeps, (QList<QStringList>{{live, liveToo}}));

    // Only at start: the return to the foreground prunes again but does not sweep.
    now = now.addSecs(10);
    // Ten seconds later the first task has expired as well and is pruned. The count of sweeps must
    // stay at one.
    Q_EMIT lifecycle->stateChanged(core::AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(test::spinUntil([&] { return !store->find(live).has_value(); }));
    // Gives a second sweep, if one were wrongly started after the pruning, time to be recorded
    // before the count is checked.
    settle();
    EXPECT_EQ(platform->staleSweeps.size(), 1);
}

TEST_F(CoordinatorTest, AHostWithoutTheSweepOrOneThatFailsItChangesNothingElse)
{
    // Two answers that must make no difference: a host that does not know the sweep, and one that
    // knows it and fails. In both rounds the stored task survives the start and can still be
    // abandoned.
    for (std::exception_ptr error : {std::make_exception_ptr(core::MissingPluginException(QStringLiteral("not implemented"))),
                                     std::make_exception_ptr(test::platformError(QStringLiteral("io")))}) {
        platform->staleError = error;
        const QString id = QString(32, QLatin1Char('5'));
        storeOutgoing(id);
        started();
        EXPECT_TRUE(test::spinUntil([&] { return platform->staleSweeps.size() == 1; }));
        EXPECT_TRUE(store->find(id).has_value());
        test::await(coordinator->abandon(id));
        EXPECT_FALSE(store->find(id).has_value());
        // The next round replaces the coordinator, and TearDown disposes only the last one, so
        // this one has to be shut down here.
        test::await(coordinator->dispose());
        // The fake is shared by both rounds, so the list is emptied for the count of one to hold
        // again.
        platform->staleSweeps.clear();
    }
}

// --- prompts ------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, OnlyTheEarlierStoredTaskIsOfferedAndTheNextAfterItsDecision)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')), 0, kDevice);
    storeOutgoing(QString(32, QLatin1Char('b')), 0, kOtherDevice);
    presenter->decisions = {ResumableTransferDecision::later};
    // Laptop comes first in this list, but the task for Desk was stored earlier and is the one
    // offered. The order follows the tasks, not the devices nearby.
    pushPeers({peerOf(kOtherDevice, QStringLiteral("Laptop"), "r2"), peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_EQ(presenter->shown, QStringList{QString(32, QLatin1Char('a')) + QStringLiteral("@Desk")});
    // Nothing nearby has changed. The first task was put off, so it is passed over and the second
    // one gets its turn.
    pushPeers({peerOf(kOtherDevice, QStringLiteral("Laptop"), "r2"), peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_EQ(presenter->shown, (QStringList{QString(32, QLatin1Char('a')) + QStringLiteral("@Desk"),
                                             QString(32, QLatin1Char('b')) + QStringLiteral("@Laptop")}));
}

TEST_F(CoordinatorTest, NoPromptWhileActiveExpiredIncomingOrBusy)
{
    started();
    const QString id = QString(32, QLatin1Char('a'));
    storeOutgoing(id);
    // A busy device can't take an offer, so being nearby is not enough for a prompt.
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1", PeerAvailability::busy)});
    EXPECT_TRUE(presenter->shown.isEmpty());

    // Makes a receive from the same device active, so the waiting send has to hold back although
    // Desk is ready.
    test::await(coordinator->beginIncoming(offerOf(QString(32, QLatin1Char('b')), kDevice)));
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_TRUE(presenter->shown.isEmpty()) << "a transfer is active";
    coordinator->deactivate(QString(32, QLatin1Char('b')));

    now = now.addDays(7); // the outgoing task has expired; the incoming one is never offered
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_TRUE(presenter->shown.isEmpty());
}

TEST_F(CoordinatorTest, LaterDefersUntilTheDeviceChangesLeavesOrTheApplicationReturns)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')));
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    pushPeers({desk});
    ASSERT_EQ(presenter->shown.size(), 1);
    // No decision was queued in this test, and the prompt still ends with the task deferred, the
    // same as after a choice of later.
    EXPECT_TRUE(coordinator->isDeferred(QString(32, QLatin1Char('a'))));

    pushPeers({desk});
    EXPECT_EQ(presenter->shown.size(), 1) << "same device, same revision";
    pushPeers({});
    pushPeers({desk});
    EXPECT_EQ(presenter->shown.size(), 2) << "the device left and came back";
    // A deferral is tied to the revision at which it was made. A new one lifts it, and pushing
    // that new one again does not prompt a further time.
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r2")});
    EXPECT_EQ(presenter->shown.size(), 3) << "a new revision";
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r2")});
    EXPECT_EQ(presenter->shown.size(), 3);
    // The device keeps its revision here, so only the return from hidden to resumed can lift the
    // deferral.
    Q_EMIT lifecycle->stateChanged(core::AppLifecycleState::hidden);
    Q_EMIT lifecycle->stateChanged(core::AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(presenter->shown.size(), 4) << "back in the foreground";
}

TEST_F(CoordinatorTest, DeleteAbandonsTheTask)
{
    started();
    const QString id = QString(32, QLatin1Char('a'));
    storeOutgoing(id, 500);
    presenter->decisions = {ResumableTransferDecision::deleteTask};
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_FALSE(store->find(id).has_value());
    EXPECT_EQ(platform->discards(), QStringList{QStringLiteral("discard:%1:delete").arg(id)});
    // A new revision would lift a deferral, so the count staying at one shows that the task is
    // really gone and not merely put off.
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r2")});
    EXPECT_EQ(presenter->shown.size(), 1);
}

TEST_F(CoordinatorTest, ResumeRestoresChecksAndOffersTheSameTransferWithTheFirstStartTime)
{
    started();
    const QString id = QString(32, QLatin1Char('a'));
    const ResumableTransferTask task = storeOutgoing(id, 2 * kMiB16);
    // The restored source has the stored name and size, so the check against the task finds no
    // difference and the offer goes out.
    platform->restored = fileOf(QStringLiteral("movie.mkv"), task.sizeBytes);
    presenter->decisions = {ResumableTransferDecision::continueTransfer};
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});

    EXPECT_EQ(platform->calls, QStringList{QStringLiteral("restore:") + id});
    // The history entry begins at the time the task was created, an hour before now, so the
    // resumed transfer keeps its first start time.
    EXPECT_EQ(history->calls,
              QStringList{QStringLiteral("begin:movie.mkv:%1:%2").arg(id).arg(task.createdAt.toMSecsSinceEpoch())});
    ASSERT_EQ(presence->offers.size(), 1);
    EXPECT_EQ(presence->offers[0].transferId, id);
    EXPECT_TRUE(presence->offers[0].resumeRequested);
    EXPECT_EQ(presence->offerPeers[0].displayName, QStringLiteral("Desk"));
    EXPECT_EQ(coordinator->activeTransferId(), id);
    EXPECT_TRUE(presenter->failures.isEmpty());
    EXPECT_EQ(resumedSends->calls, (QStringList{QStringLiteral("start:aaaa:Desk"), QStringLiteral("offered:aaaa")}))
        << "the resumed send is shown from the press of Resume Sending on";

    // The resumed transfer's snapshots save from the stored progress on and end the task.
    pushSnapshot(snapshotAt(PeerTransferStage::transferring, 3 * kMiB16 - 1));
    EXPECT_EQ(store->find(id)->transferredBytes, 2 * kMiB16);
    pushSnapshot(snapshotAt(PeerTransferStage::completed, task.sizeBytes));
    EXPECT_FALSE(store->find(id).has_value());
}

TEST_F(CoordinatorTest, ResumeChosenWhileTheDeviceHasJustGoneTellsAndPromptsAgainWhenItIsBack)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')));
    // A closed gate keeps the prompt open, so the device can leave between the question and the
    // answer.
    presenter->gate.close();
    presenter->decisions = {ResumableTransferDecision::continueTransfer};
    presence->peers.push({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    // Only events are drained here, because settle() would wait for a prompt that can't end before
    // the gate opens.
    test::drainEvents();
    presence->peers.push({});
    test::drainEvents();
    presenter->gate.open();
    settle();
    EXPECT_EQ(presenter->failures,
              QStringList{QStringLiteral("The receiving device is offline. You will be prompted again after it reconnects.")});
    // Whether the device is still there is settled before the host is asked for the source, so
    // there is nothing to release or undo.
    EXPECT_TRUE(platform->calls.isEmpty());
    // The revision is the one from before, so it is the departure and return of the device that
    // brings the second prompt.
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    EXPECT_EQ(presenter->shown.size(), 2);
}

struct ChangedSourceCase {
    const char *name;
    std::function<TransferFile(const TransferFile &)> change;
};

class ChangedSources : public CoordinatorTest, public ::testing::WithParamInterface<ChangedSourceCase> {};

TEST_P(ChangedSources, AreNeverResumedAndTheTaskIsGivenUp)
{
    started();
    const TransferFile original = folderOf(QStringLiteral("photos"),
                                           {{QStringLiteral("a/1.jpg"), 300, 0, {}}, {QStringLiteral("b.jpg"), 200, 0, {}}},
                                           {QStringLiteral("a")});
    const QString id = *beginSend(original, peerOf(kDevice, QStringLiteral("Desk"), "r1")).transferId;
    ASSERT_TRUE(store->find(id)->sourceManifestFingerprint.has_value());
    // A retryable failure ends the active transfer and keeps the record. No device has been
    // announced yet, so the prompt waits until the peers are pushed below.
    pushSnapshot(snapshotAt(PeerTransferStage::failed, 100, TransferFailure{QStringLiteral("network_changed"), true, {}}));
    ASSERT_TRUE(store->find(id).has_value());
    platform->calls.clear();

    platform->restored = GetParam().change(original);
    presenter->decisions = {ResumableTransferDecision::continueTransfer};
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r2")});

    EXPECT_TRUE(presence->offers.isEmpty());
    EXPECT_FALSE(store->find(id).has_value());
    EXPECT_EQ(platform->discards(), QStringList{QStringLiteral("discard:%1:delete").arg(id)});
    // The restored source was taken from the host and has to be given back although nothing was
    // sent. Each row yields the token "token-photos", because the edits leave it alone and fileOf
    // builds the same one from the name.
    EXPECT_EQ(sessions->released, QStringList{original.sourceToken});
    EXPECT_EQ(history->calls.last(), QStringLiteral("finish:history-%1:source_hash_conflict").arg(id.left(4)));
    EXPECT_EQ(presenter->failures, QStringList{l10n::transferErrorMessage(QStringLiteral("source_hash_conflict"))});
    EXPECT_FALSE(coordinator->activeTransferId().has_value());
}

// Comparing total sizes would miss most of these. The added file has 0 bytes, the renamed one
// keeps its size, and the plain file has the folder's name and its 500 bytes. What gives them away
// is the list of paths, the name or the kind.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSources,
    ::testing::Values(
        ChangedSourceCase{"FileGrew",
                          [](const TransferFile &f) {
                              TransferFile c = f;
                              c.files[1].sizeBytes += 1;
                              c.sizeBytes += 1;
                              return c;
                          }},
        ChangedSourceCase{"FileAdded",
                          [](const TransferFile &f) {
                              TransferFile c = f;
                              c.files.append({QStringLiteral("c.jpg"), 0, 0, {}});
                              return c;
                          }},
        ChangedSourceCase{"FileRenamedSameSizes",
                          [](const TransferFile &f) {
                              TransferFile c = f;
                              c.files[1].relativePath = QStringLiteral("c.jpg");
                              return c;
                          }},
        ChangedSourceCase{"Renamed",
                          [](const TransferFile &f) {
                              TransferFile c = f;
                              c.displayName = QStringLiteral("other");
                              return c;
                          }},
        ChangedSourceCase{"NowAFile", [](const TransferFile &f) { return fileOf(f.displayName, f.sizeBytes); }}),
    [](const ::testing::TestParamInfo<ChangedSourceCase> &info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, AnUnchangedFolderListedInAnotherOrderResumes)
{
    started();
    const TransferFile original = folderOf(QStringLiteral("photos"),
                                           {{QStringLiteral("a/1.jpg"), 300, 0, {}}, {QStringLiteral("b.jpg"), 200, 0, {}}},
                                           {QStringLiteral("a")});
    const QString id = *beginSend(original, peerOf(kDevice, QStringLiteral("Desk"), "r1")).transferId;
    coordinator->deactivate(id);
    TransferFile relisted = original;
    // The listing order may differ between two reads of the same folder, so the fingerprint must
    // not depend on it. The token changes as well and must not count either.
    std::reverse(relisted.files.begin(), relisted.files.end());
    relisted.sourceToken = QStringLiteral("restored-token");
    platform->restored = relisted;
    presenter->decisions = {ResumableTransferDecision::continueTransfer};
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    ASSERT_EQ(presence->offers.size(), 1);
    // The offer has to use the token that came with the restored source, not the one from the
    // first send.
    EXPECT_EQ(presence->offers[0].sourceToken, QStringLiteral("restored-token"));
}

// One error during a resume and what must be left after it. The error is thrown either while
// restoring the source or while making the offer, and the "%1" in the history call is filled with
// the first four characters of the transfer id.
struct ResumeFailureCase {
    const char *name;
    std::function<std::exception_ptr()> error;
    bool atRestore;
    bool kept;
    QStringList released;
    const char *historyCall;
    const char *toastCode;
};

class ResumeFailures : public CoordinatorTest, public ::testing::WithParamInterface<ResumeFailureCase> {};

TEST_P(ResumeFailures, EndAbandonedOrDeferredWithAToast)
{
    started();
    const QString id = QString(32, QLatin1Char('a'));
    const ResumableTransferTask task = storeOutgoing(id, 100);
    platform->restored = fileOf(QStringLiteral("movie.mkv"), task.sizeBytes);
    if (GetParam().atRestore)
        platform->restoreError = GetParam().error();
    else
        presence->offerError = GetParam().error();
    presenter->decisions = {ResumableTransferDecision::continueTransfer};
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    pushPeers({desk});

    EXPECT_EQ(store->find(id).has_value(), GetParam().kept);
    EXPECT_EQ(sessions->released, GetParam().released);
    EXPECT_EQ(history->calls.isEmpty() ? QString() : history->calls.last(),
              QString::fromLatin1(GetParam().historyCall).arg(id.left(4)));
    EXPECT_EQ(presenter->failures, QStringList{l10n::transferErrorMessage(QString::fromLatin1(GetParam().toastCode))});
    EXPECT_FALSE(coordinator->activeTransferId().has_value());
    // The observer was told that the send is starting, so it must also hear of its failure, or a
    // shown transfer would stay open.
    EXPECT_EQ(resumedSends->calls, (QStringList{QStringLiteral("start:aaaa:Desk"),
                                                QStringLiteral("failed:aaaa:") + QString::fromLatin1(GetParam().toastCode)}));
    // For a kept task the failure acts like a choice of later: the same revision brings no new
    // prompt, the next one does.
    if (GetParam().kept) {
        // Deferred until the device's revision changes.
        pushPeers({desk});
        EXPECT_EQ(presenter->shown.size(), 1);
        pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r2")});
        EXPECT_EQ(presenter->shown.size(), 2);
    }
}

// A source that fails to restore has no token to release, and neither has one whose token the host
// reports as consumed. A rejection drops the task although its error is also marked retryable, and
// its history entry is discarded instead of finished. An exception of an unknown type is reported
// as "internal" and keeps the task.
INSTANTIATE_TEST_SUITE_P(
    Failures, ResumeFailures,
    ::testing::Values(
        ResumeFailureCase{"SourceGone", [] { return std::make_exception_ptr(test::platformError(QStringLiteral("file_access_lost"))); },
                          true, false, {}, "finish:-:file_access_lost", "file_access_lost"},
        ResumeFailureCase{"RetryableOfferError",
                          [] { return std::make_exception_ptr(test::platformError(QStringLiteral("network_changed"), true)); }, false,
                          true, {QStringLiteral("token-movie.mkv")}, "finish:history-%1:network_changed", "network_changed"},
        ResumeFailureCase{"TokenConsumed",
                          [] { return std::make_exception_ptr(test::platformError(QStringLiteral("io"), false, true)); }, false,
                          false, {}, "finish:history-%1:io", "io"},
        ResumeFailureCase{"Rejected",
                          [] { return std::make_exception_ptr(test::platformError(QStringLiteral("cancelled"), true, false, true)); },
                          false, false, {QStringLiteral("token-movie.mkv")}, "discard:history-%1", "cancelled"},
        ResumeFailureCase{"Unexpected", [] { return std::make_exception_ptr(std::runtime_error("boom")); }, false, true,
                          {QStringLiteral("token-movie.mkv")}, "finish:history-%1:internal", "internal"}),
    [](const ::testing::TestParamInfo<ResumeFailureCase> &info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, ARetryableFailureWhileTheDeviceStaysReadyPromptsAtOnce)
{
    started();
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    pushPeers({desk});
    const QString id = *beginSend(fileOf(QStringLiteral("a"), 1000), desk).transferId;
    // No peers are pushed after the failure, so the prompt has to come from the list of devices
    // the coordinator already knows.
    pushSnapshot(snapshotAt(PeerTransferStage::failed, 10, TransferFailure{QStringLiteral("network_changed"), true, {}}));
    EXPECT_EQ(presenter->shown, QStringList{id + QStringLiteral("@Desk")});
}

// A task that ended is never offered for resuming, also while its removal is still being written
// and the device it went to becomes ready again meanwhile.
TEST_F(CoordinatorTest, AnEndingTaskIsNotOfferedWhileItsDiscardRuns)
{
    started();
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    // Same device and same revision, so that only the availability changes between the two.
    NearbyPeer busyDesk = desk;
    busyDesk.availability = PeerAvailability::busy;
    for (const PeerTransferStage stage : {PeerTransferStage::completed, PeerTransferStage::cancelled}) {
        pushPeers({busyDesk});
        const QString id = *beginSend(fileOf(QStringLiteral("a"), 1000), desk).transferId;
        // The gate holds the host's discard half done, which keeps open the short time between the
        // end of the transfer and the removal of its record.
        platform->discardGate.close();
        pushSnapshot(snapshotAt(stage, stage == PeerTransferStage::completed ? 1000 : 10));
        ASSERT_EQ(platform->discards().size(), 1) << "the discard waits at its gate";
        // The record is removed only after the discard, so it is still in the store here and looks
        // like a task that could be resumed.
        ASSERT_TRUE(store->find(id).has_value());
        // The device turns ready within that gap. The coordinator must remember that the task has
        // ended, as the store alone would make it a candidate.
        pushPeers({desk});
        EXPECT_TRUE(presenter->shown.isEmpty()) << "prompted for a task that ended: " << presenter->shown.join(QStringLiteral(",")).toStdString();
        platform->discardGate.open();
        settle();
        EXPECT_FALSE(store->find(id).has_value());
        pushPeers({desk});
        EXPECT_TRUE(presenter->shown.isEmpty());
        // Clears the recorded discard so that the count of one also holds in the second round.
        platform->calls.clear();
    }
}

TEST_F(CoordinatorTest, ARetryableFailureWhileTheDeviceIsBusyWaitsUntilItIsReady)
{
    started();
    const NearbyPeer desk = peerOf(kDevice, QStringLiteral("Desk"), "r1");
    pushPeers({desk});
    const QString id = *beginSend(fileOf(QStringLiteral("a"), 1000), desk).transferId;
    // The device is already busy when the transfer fails, so the failure can't prompt at once and
    // the task is deferred.
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1", PeerAvailability::busy)});
    pushSnapshot(snapshotAt(PeerTransferStage::failed, 10, TransferFailure{QStringLiteral("network_changed"), true, {}}));
    EXPECT_TRUE(coordinator->isDeferred(id));
    pushPeers({peerOf(kDevice, QStringLiteral("Desk"), "r1", PeerAvailability::busy)});
    EXPECT_TRUE(presenter->shown.isEmpty());
    // The revision is unchanged: going from busy to ready has to be enough to lift this deferral.
    pushPeers({desk});
    EXPECT_EQ(presenter->shown, QStringList{id + QStringLiteral("@Desk")});
}

TEST_F(CoordinatorTest, DisposeOnceThenEverythingIsIgnored)
{
    started();
    const QString id = *beginSend(fileOf(QStringLiteral("a"), 50 * kMiB16), peerOf(kDevice, QStringLiteral("Desk"), "r")).transferId;
    test::await(coordinator->dispose());
    test::await(coordinator->dispose());
    // 20 steps of 16 MiB are far beyond the first save, so an unchanged count of 0 shows that the
    // snapshot was ignored.
    sessions->snapshots.push(snapshotAt(PeerTransferStage::transferring, 20 * kMiB16));
    presence->peers.push({peerOf(kDevice, QStringLiteral("Desk"), "r2")});
    test::drainEvents(10);
    EXPECT_EQ(store->find(id)->transferredBytes, 0);
    EXPECT_TRUE(presenter->shown.isEmpty());
}

TEST_F(CoordinatorTest, DisposeDoesNotWaitForeverForAnOpenPrompt)
{
    started();
    storeOutgoing(QString(32, QLatin1Char('a')));
    // The prompt stays unanswered while dispose() runs, so a dispose that waited for the answer
    // would hang.
    presenter->gate.close();
    presence->peers.push({peerOf(kDevice, QStringLiteral("Desk"), "r1")});
    test::drainEvents(10);
    ASSERT_EQ(presenter->shown.size(), 1);
    QElapsedTimer timer;
    timer.start();
    test::await(coordinator->dispose());
    // An upper bound to tell a limited wait from an endless one, not a measure of how long
    // disposal should take.
    EXPECT_LT(timer.elapsed(), 10'000);
    // The answer arrives after disposal. It must not touch the store any more, so the task has to
    // be there still.
    presenter->gate.open();
    test::drainEvents();
    EXPECT_TRUE(store->find(QString(32, QLatin1Char('a'))).has_value());
}

// --- the folder fingerprint ---------------------------------------------------------------------

TEST(FolderFingerprint, MatchesAnIndependentDigestOfTheCompactDescription)
{
    // The third path holds a quote, a backslash, a tab, a control character and an accented
    // letter, which must be written exactly as JSON writes them. Files and directories are given
    // out of order, so the sorting is tested too.
    const TransferFile folder = folderOf(QStringLiteral("f"),
                                         {{QStringLiteral("docs/a.txt"), 3, 0, {}},
                                          {QStringLiteral("b.bin"), 0, 0, {}},
                                          {QStringLiteral("z/\"q\\\t\x01/é.txt"), 12, 0, {}}},
                                         {QStringLiteral("z/\"q\\\t\x01"), QStringLiteral("docs"), QStringLiteral("z")});
    QProcess python;
    // Python builds the same description on its own: a format tag, the sorted directories, then a
    // pair of path and size for each file in path order. It is written as JSON without spaces,
    // with the accented letter as UTF-8 and not as an escape, and hashed with SHA-256.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import hashlib,json\n"
                                 "d=['wend-folder-source-v1',sorted(['docs','z','z/\"q\\\\\\t\\x01']),['b.bin',0],['docs/a.txt',3],"
                                 "['z/\"q\\\\\\t\\x01/\\u00e9.txt',12]]\n"
                                 "print(hashlib.sha256(json.dumps(d,separators=(',',':'),ensure_ascii=False).encode()).hexdigest())")});
    ASSERT_TRUE(python.waitForFinished(10000));
    const QString expected = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    // A SHA-256 digest has 64 hexadecimal digits. Any other length means that the script failed,
    // and its error output is then shown.
    ASSERT_EQ(expected.size(), 64) << python.readAllStandardError().toStdString();
    EXPECT_EQ(folderManifestFingerprint(folder), expected);
    EXPECT_FALSE(folderManifestFingerprint(fileOf(QStringLiteral("x"), 1)).has_value());
}

TEST(FolderFingerprint, LargeFoldersAreFingerprintedOnAWorkerWithTheSameDigest)
{
    // The two counts lie on either side of the limit: 511 files are hashed within the call, 512
    // are handed to a worker.
    for (int count : {511, 512}) {
        QList<TransferFolderFile> files;
        for (int i = 0; i < count; ++i)
            files.append({QStringLiteral("f%1.bin").arg(i), i, 0, {}});
        const TransferFile folder = folderOf(QStringLiteral("many"), files, {});
        QCoro::Task<std::optional<QString>> task = folderManifestFingerprintAsync(folder);
        // Read straight after the call, before any event is processed: the small folder's task is
        // finished already, the large one's is still waiting for its worker.
        EXPECT_EQ(task.isReady(), count < 512) << count;
        EXPECT_EQ(test::await(std::move(task)), folderManifestFingerprint(folder));
    }
}

} // namespace
