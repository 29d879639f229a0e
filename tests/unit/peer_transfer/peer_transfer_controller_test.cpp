/*
 * Drives a PeerTransferController through fakes and checks the state it shows, what it asks of its
 * collaborators and which source tokens it releases. A test sets up fakes, builds the controller,
 * pushes peer lists and transfer snapshots into it, awaits its operations, then reads its getters
 * and the fakes' call logs. Gates inside the fakes hold an operation at a chosen point, so that a
 * cancel or close can land in the middle of it. A held operation is awaited only after its gate
 * opens or a withdrawal ends it. Much of the checking follows one token: the selection owns it
 * until the engine takes the offer, and it must be released once or not at all accordingly.
 */
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"

#include "controller_fakes.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "shell/custom_toast.h"
#include "support/async_test.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::peer_transfer;
using wendro::test::platformError;

namespace {

// The defaults describe a device that may be sent to at once and that sorts in the first group.
// The endpoint is the same for every peer made here, so tests tell peers apart by id and name
// alone.
NearbyPeer peer(const QString &id, const QString &name, PeerAvailability availability = PeerAvailability::ready,
                PeerTrustStatus trust = PeerTrustStatus::known)
{
    NearbyPeer p;
    p.deviceId = id;
    p.displayName = name;
    p.availability = availability;
    p.trustStatus = trust;
    p.endpointHost = QStringLiteral("10.0.0.2");
    p.endpointPort = 4000;
    return p;
}

// The display name is the token plus ".bin", so token "t" becomes "t.bin". That name comes back in
// the history record id "history-t.bin", while release lists hold the bare token; the two forms
// show which value reached which fake.
TransferFile file(const QString &token, std::int64_t size = 100)
{
    TransferFile f;
    f.displayName = token + QStringLiteral(".bin");
    f.sourceToken = token;
    f.sizeBytes = size;
    f.mediaType = QStringLiteral("application/octet-stream");
    return f;
}

// Builds a folder whose total agrees with its list: each file counts 10 bytes, so 301 files make
// 3010 bytes. The file count is what decides between sending as a folder and packing first.
// Directories stay empty unless a test sets them.
TransferFile folder(const QString &token, int files)
{
    TransferFile f;
    f.displayName = token;
    f.sourceToken = token;
    f.kind = TransferSourceKind::folder;
    for (int i = 0; i < files; ++i)
        f.files.append(TransferFolderFile{QStringLiteral("f%1.txt").arg(i), 10, 0, QStringLiteral("text/plain")});
    f.sizeBytes = 10LL * files;
    return f;
}

// Leaves failure and both digests unset. A completed snapshot made here therefore counts as a
// digest mismatch until the test fills in sourceBlake3 and targetBlake3, and a total of 0 tells
// the controller to keep the size it already knows.
TransferSnapshot snapshot(PeerTransferStage stage, std::int64_t moved = 0, std::int64_t total = 0)
{
    TransferSnapshot s;
    s.stage = stage;
    s.transferredBytes = moved;
    s.totalBytes = total;
    return s;
}

// Owns the fakes as shared pointers and hands copies to the controller, so a test can go on
// steering and inspecting them while the controller runs and after it has closed.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock counts microseconds and starts at 5 s rather than 0. Time moves only when a
        // test or a fake moves it, which makes speeds and throttling exact.
        clock->now = 5'000'000;
    }

    void TearDown() override
    {
        // A test may have built no controller or may have closed it already, so both are checked.
        // Closing is awaited before the reset, because operations still running would otherwise
        // outlive the object they write to.
        if (controller && !controller->isClosed())
            test::await(controller->close());
        controller.reset();
        // Runs what is still queued while the fakes exist, so that nothing left over from this
        // test fires during the next one.
        test::drainEvents();
    }

    // Builds the controller with every collaborator present unless told otherwise.
    PeerTransferController &make(bool withOptionals = true, bool start = true)
    {
        // Collaborators are passed in by shared pointer. With withOptionals false the archiver,
        // history tracker, resumable coordinator and group repository stay null, and the
        // controller has to manage without them. The reference returned is valid until the next
        // make() or TearDown.
        PeerTransferController::Dependencies deps;
        deps.filePicker = picker;
        deps.presenceRepository = presence;
        deps.presenceLifecycle = lifecycle;
        deps.sessionRepository = sessions;
        deps.appLifecycle = appLifecycle;
        deps.clock = clock;
        if (withOptionals) {
            deps.folderArchiveRepository = archiver;
            deps.historyTracker = history;
            deps.resumableCoordinator = resumable;
            deps.deviceGroupRepository = groups;
        }
        controller = std::make_unique<PeerTransferController>(std::move(deps));
        // Tests of the start hook pass start as false and call onStart themselves. The drain that
        // follows lets queued start-up work finish, so the test body begins from a settled state.
        if (start)
            controller->onStart();
        test::drainEvents();
        return *controller;
    }

    // Each push replaces the whole list. Pushing an empty list makes the devices disappear, which
    // is how tests simulate a peer that drops off the network.
    void listPeers(QList<NearbyPeer> list) { presence->peers.push(list); }

    void select(const TransferFile &f)
    {
        // The next value is what the picker will return. Folders may come through here too: the
        // kind travels in the TransferFile, not in the choice between pickFile and pickFolder.
        // Once the await ends, the source has been adopted.
        picker->next = f;
        test::await(controller->pickFile());
    }

    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    std::shared_ptr<test::FakePresence> presence = std::make_shared<test::FakePresence>();
    std::shared_ptr<test::FakeLifecycle> lifecycle = std::make_shared<test::FakeLifecycle>();
    std::shared_ptr<test::FakeSessions> sessions = std::make_shared<test::FakeSessions>();
    std::shared_ptr<test::FakeArchiver> archiver = std::make_shared<test::FakeArchiver>();
    std::shared_ptr<test::FakeHistory> history = std::make_shared<test::FakeHistory>();
    std::shared_ptr<test::FakeResumable> resumable = std::make_shared<test::FakeResumable>();
    std::shared_ptr<test::FakeGroups> groups = std::make_shared<test::FakeGroups>();
    std::shared_ptr<core::AppLifecycleSource> appLifecycle = std::make_shared<core::AppLifecycleSource>();
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    // Declared last, so it is destroyed before the fakes it uses even if TearDown does not get to
    // reset it.
    std::unique_ptr<PeerTransferController> controller;
};

// ---- State, start-up, peers and close ----------------------------------------------------

TEST_F(ControllerTest, InitialStateAndStartHookRunsOnce)
{
    // Built but not started, to separate what construction does from what the start hook does.
    // Snapshots are subscribed at once, so no transfer state is missed before the page starts,
    // while presence waits for onStart.
    auto &c = make(true, false);
    EXPECT_EQ(c.stage(), PeerTransferStage::idle);
    EXPECT_EQ(c.preparationMessage(), QStringLiteral("Reading file information"));
    EXPECT_EQ(c.quickText()->targetId(), QStringLiteral("__all_online_devices__"));
    EXPECT_FALSE(c.isTransferActive());
    EXPECT_EQ(presence->peers.subscriptions, 0);
    EXPECT_EQ(sessions->snapshots.subscriptions, 1) << "snapshots flow from construction on";
    c.onStart();
    // The second call must have no effect. The counts of 1 below would read 2 if subscriptions,
    // the presence start or the group load were repeated.
    c.onStart();
    test::drainEvents();
    EXPECT_EQ(presence->peers.subscriptions, 1);
    EXPECT_EQ(groups->changeSubscriptions(), 1);
    EXPECT_EQ(lifecycle->starts, 1);
    EXPECT_EQ(groups->groupLoads, 1);
}

// Sorting goes by group first and by name inside the group. Known and ready gives Anna (e) then
// carl (c); ready but not known, whether new or same-name, gives Alice (d) then Bob (b); zed (a)
// is known but busy and comes last. Being known does not lift a busy device.
TEST_F(ControllerTest, NearbyDevicesAreOrderedKnownReadyThenOtherReadyThenBusy)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("a"), QStringLiteral("zed"), PeerAvailability::busy, PeerTrustStatus::known),
               peer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::ready, PeerTrustStatus::newDevice),
               peer(QStringLiteral("c"), QStringLiteral("carl"), PeerAvailability::ready, PeerTrustStatus::known),
               peer(QStringLiteral("d"), QStringLiteral("Alice"), PeerAvailability::ready, PeerTrustStatus::sameNameNew),
               peer(QStringLiteral("e"), QStringLiteral("Anna"), PeerAvailability::ready, PeerTrustStatus::known)});
    QStringList order;
    for (const auto &p : c.peers())
        order.append(p.deviceId);
    EXPECT_EQ(order, (QStringList{QStringLiteral("e"), QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("b"),
                                  QStringLiteral("a")}));
    EXPECT_EQ(c.peersModel()->rowCount(), 5);
    // Row 4 is the busy device. The model has to follow the sorted order of peers(), not the order
    // in which the list was pushed.
    EXPECT_EQ(c.peersModel()->data(c.peersModel()->index(4), NearbyPeerListModel::ReadyRole).toBool(), false);
}

struct DiscoveryErrorCase {
    const char *name;
    bool platform;
    // A platform error keeps its own code. Any other exception carries no code, so it becomes the
    // general "peer_discovery_failed".
    const char *expectedCode;
};

class DiscoveryError : public ControllerTest, public ::testing::WithParamInterface<DiscoveryErrorCase> {};

// An error on the presence stream is kept apart from transfer failures: it fills discoveryFailure
// and leaves the stage and the last known peers alone, so a running transfer or a chosen device is
// not lost when discovery stumbles.
TEST_P(DiscoveryError, StreamErrorSetsDiscoveryFailureAndKeepsTheList)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("a"), QStringLiteral("A"))});
    if (GetParam().platform)
        presence->peers.fail(std::make_exception_ptr(platformError(QStringLiteral("network_changed"), true)));
    else
        presence->peers.fail(std::make_exception_ptr(std::runtime_error("boom")));
    // The error reaches the controller through the event loop, so it has to be drained before the
    // failure can be read.
    test::drainEvents();
    ASSERT_TRUE(c.discoveryFailure());
    EXPECT_EQ(c.discoveryFailure()->code, QString::fromLatin1(GetParam().expectedCode));
    EXPECT_EQ(c.discoveryFailure()->message, l10n::transferErrorMessage(QString::fromLatin1(GetParam().expectedCode)));
    EXPECT_EQ(c.peers().size(), 1);
    EXPECT_EQ(c.stage(), PeerTransferStage::idle) << "discovery errors never change the stage";
}

INSTANTIATE_TEST_SUITE_P(Errors, DiscoveryError,
                         ::testing::Values(DiscoveryErrorCase{"platform", true, "network_changed"},
                                           DiscoveryErrorCase{"other", false, "peer_discovery_failed"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The first close releases the selection because no engine took it. The second must find nothing
// left to do, since releasing a token twice would touch a source that is already gone; the list
// therefore holds "t1" exactly once.
TEST_F(ControllerTest, CloseTwiceReleasesTheUnsentSelectionOnceAndKeepsBrowsingWhenReceiving)
{
    auto &c = make();
    select(file(QStringLiteral("t1")));
    test::await(c.close());
    test::await(c.close());
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("t1")});
    EXPECT_FALSE(c.selectedSource());
    EXPECT_FALSE(presence->calls.contains(QStringLiteral("stopBrowsing")));
    // Refused after close.
    picker->next = file(QStringLiteral("t2"));
    test::await(c.pickFile());
    // The count stays at the 1 made by select(). A closed controller refuses before it opens the
    // picker, so no new source is produced that nobody would own.
    EXPECT_EQ(picker->picks, 1);
}

TEST_F(ControllerTest, CloseWithoutReceiveSupportStopsBrowsing)
{
    // Set before make(), so that start-up already sees a device that cannot receive. Here the page
    // itself owns browsing and must end it on close; with receiving supported, browsing has to go
    // on after the page is gone.
    lifecycle->supported = false;
    auto &c = make();
    test::await(c.close());
    EXPECT_EQ(presence->calls.count(QStringLiteral("startBrowsing")), 1);
    EXPECT_EQ(presence->calls.last(), QStringLiteral("stopBrowsing"));
}

TEST_F(ControllerTest, ReturnToTheForegroundAsksForPresenceUntilClosed)
{
    lifecycle->supported = false;
    auto &c = make();
    // Clears what start-up logged, so the list compared below holds only what the return to the
    // foreground caused.
    presence->calls.clear();
    Q_EMIT appLifecycle->stateChanged(core::AppLifecycleState::paused);
    Q_EMIT appLifecycle->stateChanged(core::AppLifecycleState::resumed);
    test::drainEvents();
    // One start comes from the start hook and one from the resume. The pause that precedes it adds
    // none.
    EXPECT_EQ(lifecycle->starts, 2);
    EXPECT_EQ(presence->calls, (QStringList{QStringLiteral("stopBrowsing"), QStringLiteral("startBrowsing")}))
        << "without receiving, the page refreshes browsing itself";
    test::await(c.close());
    // The source of this signal outlives the close. The count stays at 2, so the closed controller
    // no longer acts on it.
    Q_EMIT appLifecycle->stateChanged(core::AppLifecycleState::resumed);
    test::drainEvents();
    EXPECT_EQ(lifecycle->starts, 2);
}

TEST_F(ControllerTest, NotifySignalsFireOnlyOnChange)
{
    auto &c = make();
    QSignalSpy stage(&c, &PeerTransferController::stageChanged);
    QSignalSpy moved(&c, &PeerTransferController::transferredBytesChanged);
    // push() reaches the controller before it returns, so the counts need no drain. The first
    // snapshot moves idle to waiting; the second repeats it and must stay silent. The byte count
    // is 0 before and after, so its signal does not fire even once.
    sessions->snapshots.push(snapshot(PeerTransferStage::waiting, 0, 10));
    sessions->snapshots.push(snapshot(PeerTransferStage::waiting, 0, 10));
    EXPECT_EQ(stage.count(), 1);
    EXPECT_EQ(moved.count(), 0);
}

// ---- Progress and results ---------------------------------------------------------------

struct SnapshotCase {
    const char *name;
    PeerTransferStage stage;
    // A total of 0 means the snapshot does not know the size; the 1000 bytes of the selected file
    // must then stay in place.
    std::int64_t total;
    std::optional<QString> source;
    std::optional<QString> target;
    PeerTransferStage shown;
    // Null when no failure is expected. The code checked here is set by the controller itself,
    // since none of the rows puts a failure into its snapshot.
    const char *failureCode;
};

class SnapshotTable : public ControllerTest, public ::testing::WithParamInterface<SnapshotCase> {};

// A completed snapshot is believed only if both digests are present and equal: "ab" with "ab"
// stays completed, while "ab" with "cd", or a missing source digest, turns into failed with
// blake3_mismatch. That failure is not retryable. Snapshots in other stages are shown without
// digests.
TEST_P(SnapshotTable, StageCountersAndDigestRule)
{
    auto &c = make();
    select(file(QStringLiteral("t"), 1000));
    TransferSnapshot s = snapshot(GetParam().stage, 400, GetParam().total);
    s.sourceBlake3 = GetParam().source;
    s.targetBlake3 = GetParam().target;
    s.currentFile = QStringLiteral("a.txt");
    s.completedFiles = 2;
    // Zero files means unknown, like a zero total, so the count of 1 taken from the selected file
    // must survive. That leaves completedFiles at 2 of 1, as the controller passes the count on
    // unchanged.
    s.totalFiles = 0;
    sessions->snapshots.push(s);
    EXPECT_EQ(c.stage(), GetParam().shown);
    EXPECT_EQ(c.transferredBytes(), 400);
    EXPECT_EQ(c.totalBytes(), GetParam().total > 0 ? GetParam().total : 1000) << "a zero total keeps the known size";
    EXPECT_EQ(c.totalFiles(), 1) << "a zero file total keeps the known count";
    EXPECT_EQ(c.completedFiles(), 2);
    EXPECT_EQ(c.currentFile(), std::optional<QString>(QStringLiteral("a.txt")));
    EXPECT_LE(c.progress(), 1.0);
    if (GetParam().failureCode) {
        ASSERT_TRUE(c.failure());
        EXPECT_EQ(c.failure()->code, QString::fromLatin1(GetParam().failureCode));
        EXPECT_FALSE(c.failure()->retryable);
    } else {
        EXPECT_FALSE(c.failure());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, SnapshotTable,
    ::testing::Values(
        SnapshotCase{"transferring", PeerTransferStage::transferring, 0, std::nullopt, std::nullopt,
                     PeerTransferStage::transferring, nullptr},
        SnapshotCase{"completedEqual", PeerTransferStage::completed, 500, QStringLiteral("ab"), QStringLiteral("ab"),
                     PeerTransferStage::completed, nullptr},
        SnapshotCase{"completedEmptySource", PeerTransferStage::completed, 500, QStringLiteral(""), QStringLiteral(""),
                     PeerTransferStage::failed, "blake3_mismatch"},
        SnapshotCase{"completedMissingSource", PeerTransferStage::completed, 500, std::nullopt, QStringLiteral("ab"),
                     PeerTransferStage::failed, "blake3_mismatch"},
        SnapshotCase{"completedDiffering", PeerTransferStage::completed, 500, QStringLiteral("ab"),
                     QStringLiteral("cd"), PeerTransferStage::failed, "blake3_mismatch"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a total there is nothing to divide by, so progress is 0. With 30 bytes moved of 10 the
// ratio would be 3.0; it is held at 1.0 so a progress bar never runs past its end.
TEST_F(ControllerTest, ProgressIsClampedAndZeroWithoutTotal)
{
    auto &c = make();
    EXPECT_EQ(c.progress(), 0.0);
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 30, 10));
    EXPECT_EQ(c.progress(), 1.0);
}

// The text is looked up by code. The engine's own words, "engine words", must not reach the user,
// because they are neither translated nor written for them.
TEST_F(ControllerTest, FailedSnapshotShowsTheTableTextOfItsCode)
{
    auto &c = make();
    TransferSnapshot s = snapshot(PeerTransferStage::failed);
    s.failure = TransferFailure{QStringLiteral("peer_cancelled"), false, QStringLiteral("engine words")};
    sessions->snapshots.push(s);
    ASSERT_TRUE(c.failure());
    EXPECT_EQ(c.failure()->message, QStringLiteral("The other device canceled the transfer."));
}

TEST_F(ControllerTest, SpeedIsSampledEveryHalfSecondAndSmoothed)
{
    auto &c = make();
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 0, 100'000'000));
    // The ticker runs only while bytes are moving: the transferring snapshot starts it. No speed
    // is shown before one whole period has passed, as there is nothing yet to measure.
    ASSERT_TRUE(clock->ticking());
    EXPECT_EQ(clock->periodMs, 500);
    EXPECT_FALSE(c.bytesPerSecond());

    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 1'000'000, 100'000'000));
    // 1,000,000 bytes in 500,000 microseconds give 2,000,000 bytes per second. As the first sample
    // it is shown without smoothing.
    clock->advanceAndTick(500'000);
    ASSERT_TRUE(c.bytesPerSecond());
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 2'000'000.0);

    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 4'000'000, 100'000'000));
    clock->advanceAndTick(500'000);
    // This period moved 3,000,000 bytes, or 6,000,000 per second. The shown value mixes it with
    // the previous one: 0.65 * 6,000,000 + 0.35 * 2,000,000 = 4,600,000. A change to either weight
    // breaks this number.
    EXPECT_NEAR(*c.bytesPerSecond(), 4'600'000.0, 1e-6);

    // No snapshot came since the last tick, so nothing moved. The speed drops to 0 at once instead
    // of fading through the smoothing, which would show movement in a stalled transfer.
    clock->advanceAndTick(500'000);
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 0.0) << "a period without progress shows 0";

    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 5'000'000, 100'000'000));
    clock->advanceAndTick(500'000);
    // 1,000,000 bytes in half a second, shown as measured. Smoothed against the 0 before it, it
    // would read 1,300,000, so a stalled period has to reset the average.
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 2'000'000.0) << "the next period restarts from its own speed";

    // Leaving the transferring stage stops the ticker and clears the speed; verifying moves no
    // bytes, and an old figure would be misleading.
    sessions->snapshots.push(snapshot(PeerTransferStage::verifying, 5'000'000, 100'000'000));
    EXPECT_FALSE(clock->ticking());
    EXPECT_FALSE(c.bytesPerSecond());
}

TEST_F(ControllerTest, ReceiveSnapshotsShowAsReceiving)
{
    auto &c = make();
    // This device has sent nothing, so a snapshot can only belong to an incoming transfer. That is
    // how the controller tells the two directions apart; the snapshots built here carry no
    // direction.
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 1, 10));
    EXPECT_TRUE(c.isReceivingActive());
    EXPECT_TRUE(c.isTransferActive());
    sessions->snapshots.push(snapshot(PeerTransferStage::cancelled, 1, 10));
    EXPECT_FALSE(c.isTransferActive());
}

// ---- Content choice ---------------------------------------------------------------------

TEST_F(ControllerTest, PickReplacesAndReleasesThePreviousOnlyWhenTheTokenDiffers)
{
    // The new source takes the place of the old one, whose token must then be released. Picking
    // "a" twice returns the same token, and releasing it would destroy the source that has just
    // been selected; only the switch to "b" frees "a". Clearing frees "b" and returns the stage to
    // idle.
    auto &c = make();
    select(file(QStringLiteral("a")));
    EXPECT_EQ(c.stage(), PeerTransferStage::ready);
    select(file(QStringLiteral("a")));
    EXPECT_TRUE(sessions->released.isEmpty()) << "the same token is not released";
    select(file(QStringLiteral("b")));
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("a")});
    test::await(c.clearSelectedSource());
    EXPECT_EQ(sessions->released, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(c.stage(), PeerTransferStage::idle);
}

TEST_F(ControllerTest, CancelledPickerKeepsTheSelection)
{
    auto &c = make();
    select(file(QStringLiteral("a")));
    // An empty result stands for a picker that the person dismissed. It is not an error: stage and
    // selection have to look as they did before the picker opened.
    picker->next.reset();
    test::await(c.pickFolder());
    // The picker gets the largest 64-bit value, so the size of a folder is not limited at this
    // step.
    EXPECT_EQ(picker->folderLimit, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(c.stage(), PeerTransferStage::ready);
    EXPECT_EQ(c.selectedSource()->sourceToken, QStringLiteral("a"));
    picker->next.reset();
    test::await(c.clearSelectedSource());
    test::await(c.pickFile());
    // With nothing selected, a dismissed picker returns to idle. Together with the check above
    // this shows that the stage is restored from the selection, not set to a fixed value.
    EXPECT_EQ(c.stage(), PeerTransferStage::idle);
}

struct PickErrorCase {
    const char *name;
    // A factory instead of a ready exception, so the exception is made inside the running test and
    // not while the table is set up.
    std::function<std::exception_ptr()> error;
    bool folder;
    const char *code;
};

class PickError : public ControllerTest, public ::testing::WithParamInterface<PickErrorCase> {};

// The code comes from the platform error if there is one. Format errors and unknown exceptions get
// a code chosen by what was being picked, invalid_file_metadata or invalid_folder_metadata. The
// earlier source must survive, because the failed pick brought nothing to replace it.
TEST_P(PickError, FailsWithItsCodeAndKeepsThePreviousSelection)
{
    auto &c = make();
    select(file(QStringLiteral("keep")));
    picker->error = GetParam().error();
    test::await(GetParam().folder ? c.pickFolder() : c.pickFile());
    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    EXPECT_EQ(c.failure()->code, QString::fromLatin1(GetParam().code));
    EXPECT_EQ(c.selectedSource()->sourceToken, QStringLiteral("keep"));
    EXPECT_TRUE(sessions->released.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PickError,
    ::testing::Values(
        PickErrorCase{"platform", [] { return std::make_exception_ptr(platformError(QStringLiteral("file_picker_busy"))); },
                      false, "file_picker_busy"},
        PickErrorCase{"formatFile",
                      [] { return std::make_exception_ptr(core::FormatException(QStringLiteral("invalid native file metadata"))); },
                      false, "invalid_file_metadata"},
        PickErrorCase{"formatFolder",
                      [] { return std::make_exception_ptr(core::FormatException(QStringLiteral("invalid native file metadata"))); },
                      true, "invalid_folder_metadata"},
        PickErrorCase{"other", [] { return std::make_exception_ptr(std::runtime_error("odd")); }, true,
                      "invalid_folder_metadata"}),
    [](const auto &info) { return std::string(info.param.name); });

// The message is put together from a sentence chosen by the error code, the item in quotes and a
// phrase chosen by the reason. For instance folder_unreadable, "sock" and "socket" end in ("sock":
// it is a socket). A reason the table does not know, such as "new_kind", falls back to "it is
// neither a file nor a folder", so a new reason from the host still gives a readable text.
TEST_F(ControllerTest, PickRefusalThatNamesItsItemShowsItAndTheReason)
{
    struct Case {
        const char *code;
        const char *item;
        const char *reason;
        const char *expected;
    };
    const Case cases[] = {
        {"folder_unreadable", "sub/pipe", "fifo",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"sub/pipe\": it is a named "
         "pipe)"},
        {"folder_unreadable", "sock", "socket",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"sock\": it is a socket)"},
        {"source_unreadable", "d/secret.txt", "unreadable",
         "The selected content cannot be read. Check its permissions, then select it again. (\"d/secret.txt\": it cannot be read)"},
        {"invalid_input", "caf\u00e9", "unicode_forms",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"caf\u00e9\": another "
         "name differs from it only in its Unicode form)"},
        {"folder_unreadable", "d/\ufffd.txt", "not_utf8",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"d/\ufffd.txt\": its "
         "name is not valid UTF-8)"},
        {"file_unreadable", "zero", "device",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"zero\": it is a device "
         "file)"},
        {"folder_unreadable", "odd", "new_kind",
         "The selection holds an item that cannot be sent. Remove or rename it, then select again. (\"odd\": it is neither a "
         "file nor a folder)"},
    };
    // One controller serves all the rows, so each failure also has to replace the one before it
    // rather than being kept back by it.
    auto &c = make();
    for (const Case &row : cases) {
        // The item is decoded as UTF-8 because two rows hold characters outside ASCII. The
        // comparison below turns the message back with toStdString, which gives UTF-8 as well, so
        // both sides use the same bytes. The "host text" of the exception appears in no expected
        // message.
        channel::ChannelMap details{{QStringLiteral("item"), QString::fromUtf8(row.item)},
                                    {QStringLiteral("reason"), QString::fromLatin1(row.reason)}};
        picker->error = std::make_exception_ptr(core::PlatformException(QString::fromLatin1(row.code), QStringLiteral("host text"), details));
        test::await(c.pickFolder());
        ASSERT_TRUE(c.failure().has_value()) << row.code;
        EXPECT_EQ(c.failure()->code, QString::fromLatin1(row.code));
        EXPECT_EQ(c.failure()->message.toStdString(), std::string(row.expected));
    }
}

TEST_F(ControllerTest, ASourceThatArrivesAfterCloseIsReleasedOnce)
{
    auto &c = make();
    // Holds the picker open while the controller closes. The close must finish without waiting for
    // the picker, because a person may leave a dialog open for as long as they like.
    picker->gate.close();
    picker->next = file(QStringLiteral("late"));
    auto pick = c.pickFile();
    test::await(c.close());
    picker->gate.open();
    test::await(std::move(pick));
    // The file arrives when nobody can adopt it. Dropping it silently would leak the source, so
    // the resumed pick releases it itself, and once only.
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("late")});
    EXPECT_FALSE(c.selectedSource());
}

// Picking does not pack. Even above the limit of 300 files the folder is adopted as it is, and the
// archiver is first used when the person sends, so a folder that is never sent costs no packing
// time.
TEST_F(ControllerTest, FolderOfThreeHundredAndOneFilesIsAdoptedAsAFolder)
{
    auto &c = make();
    picker->next = folder(QStringLiteral("big"), 301);
    test::await(c.pickFolder());
    EXPECT_EQ(c.selectedSource()->kind, TransferSourceKind::folder);
    EXPECT_EQ(c.totalFiles(), 301);
    EXPECT_EQ(c.preparationMessage(), QStringLiteral("Found 301 files"));
    EXPECT_EQ(archiver->builds, 0);
}

TEST_F(ControllerTest, RemovalWhoseReleaseFailsToastsTheCleanupNote)
{
    auto &c = make();
    select(file(QStringLiteral("a")));
    // The selection is given up even though the release fails. The person asked for the content to
    // go, so the failure only changes the toast and does not bring the source back or fail the
    // stage.
    sessions->releaseError = std::make_exception_ptr(platformError(QStringLiteral("io")));
    test::await(c.clearSelectedSource());
    EXPECT_EQ(shell::CustomToast::instance().message(),
              QStringLiteral("Content removed. Temporary files will be cleaned up when the app closes."));
    EXPECT_FALSE(c.selectedSource());
}

// ---- Outgoing transfer ------------------------------------------------------------------

TEST_F(ControllerTest, SendOfAFileHandsTheTokenToTheEngineWithTaskAndRecord)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    // The task is made first, because both the history record and the offer carry its transfer id.
    // Then the record is begun and the offer goes out. When the await ends the engine has
    // accepted, and the selection is empty.
    test::await(c.sendTo(c.peers().first()));
    ASSERT_EQ(presence->offers.size(), 1);
    EXPECT_EQ(presence->offers.first().transferId, std::optional<QString>(resumable->transferId));
    EXPECT_EQ(history->calls, QStringList{QStringLiteral("begin:") + resumable->transferId});
    EXPECT_FALSE(c.selectedSource()) << "the token belongs to the transfer now";
    EXPECT_EQ(c.stage(), PeerTransferStage::connecting);
    EXPECT_TRUE(c.isTransferActive());
    // Snapshots and receiving share one stream, so the controller must remember that this transfer
    // is its own; otherwise the send would be shown as a receive.
    EXPECT_FALSE(c.isReceivingActive());
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 1, 100));
    TransferSnapshot done = snapshot(PeerTransferStage::completed, 100, 100);
    // Both digests are needed. Without them the completed snapshot would end as blake3_mismatch
    // and the stage below would be failed.
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("aa");
    sessions->snapshots.push(done);
    EXPECT_EQ(c.stage(), PeerTransferStage::completed);
    EXPECT_FALSE(c.isTransferActive());
    test::await(c.close());
    EXPECT_TRUE(sessions->released.isEmpty()) << "never released after the engine took it";
}

TEST_F(ControllerTest, SendWorksWithoutTheOptionalCollaborators)
{
    auto &c = make(false);
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::await(c.sendTo(c.peers().first()));
    ASSERT_EQ(presence->offers.size(), 1);
    // No coordinator means no resumable task, so the offer goes out without a transfer id. A
    // missing collaborator leaves out its step and does not stop the send.
    EXPECT_FALSE(presence->offers.first().transferId);
}

TEST_F(ControllerTest, SendIsIgnoredForABusyDeviceOrWithoutContent)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"), PeerAvailability::busy)});
    // Nothing is selected yet, so this call ends without an offer. The second one has content but
    // meets a device that is busy. Neither counts as a failure: the stage stays ready and the
    // person can choose another device.
    test::await(c.sendTo(peer(QStringLiteral("p"), QStringLiteral("Pat"))));
    select(file(QStringLiteral("t")));
    test::await(c.sendTo(c.peers().first()));
    EXPECT_TRUE(presence->offers.isEmpty());
    EXPECT_EQ(c.stage(), PeerTransferStage::ready);
}

// A single file needs no packing, so an unlisted device is an immediate answer and not something
// to wait for. The failure is retryable and the selection stays, which is what makes the later
// retry possible.
TEST_F(ControllerTest, UnlistedDeviceFailsAtOnceRetryablyWithoutBrowsingAndRetrySends)
{
    auto &c = make();
    select(file(QStringLiteral("t")));
    // Taken before the send, as start-up may have browsed already. Comparing with it shows that a
    // missing device does not make the controller restart discovery.
    const int browsesBefore = presence->calls.count(QStringLiteral("startBrowsing"));
    test::await(c.sendTo(peer(QStringLiteral("gone"), QStringLiteral("Gone"))));
    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    EXPECT_EQ(c.failure()->code, QStringLiteral("peer_unavailable"));
    EXPECT_EQ(c.failure()->message, l10n::transferErrorMessage(QStringLiteral("peer_unavailable")))
        << "the raw message is only logged";
    EXPECT_TRUE(c.failure()->retryable);
    EXPECT_TRUE(c.canRetry());
    test::drainEvents();
    EXPECT_EQ(presence->calls.count(QStringLiteral("startBrowsing")), browsesBefore);
    EXPECT_EQ(c.selectedSource()->sourceToken, QStringLiteral("t"));

    listPeers({peer(QStringLiteral("gone"), QStringLiteral("Back"))});
    test::await(c.retry());
    ASSERT_EQ(presence->offers.size(), 1);
    // The retry looks the id "gone" up in the current list and offers to the entry it finds. The
    // tapped copy is called "Gone"; "Back" proves that the old name and endpoint are not reused.
    EXPECT_EQ(presence->offerPeers.first().displayName, QStringLiteral("Back"));
}

struct OfferErrorCase {
    const char *name;
    bool retryable;
    // The engine took the source although the offer failed. The token is then no longer the
    // controller's to release, and there is nothing left to send again.
    bool consumed;
    // The receiver said no. This outweighs the retryable flag: sending again is possible with
    // either value of it.
    bool rejected;
    bool canRetry;
    bool selectionKept;
    // The last entry in the history log. Failures end the record with their code; a declined offer
    // discards it, since no transfer took place.
    const char *historyCall;
    // Whether the resumable task is given up. It is kept when the failure may be retried and
    // dropped when the failure is final or the offer was declined.
    bool abandoned;
};

class OfferError : public ControllerTest, public ::testing::WithParamInterface<OfferErrorCase> {};

TEST_P(OfferError, EveryBranchEndsFailedWithItsCode)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    const auto &param = GetParam();
    presence->offerError =
        std::make_exception_ptr(platformError(QStringLiteral("network_changed"), param.retryable, param.consumed, param.rejected));
    test::await(c.sendTo(c.peers().first()));
    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    EXPECT_EQ(c.failure()->code, QStringLiteral("network_changed"));
    EXPECT_EQ(c.failure()->message, l10n::transferErrorMessage(QStringLiteral("network_changed")));
    EXPECT_EQ(c.canRetry(), param.canRetry);
    EXPECT_EQ(c.selectedSource().has_value(), param.selectionKept);
    EXPECT_EQ(history->calls.last(), QString::fromLatin1(param.historyCall));
    EXPECT_EQ(resumable->abandoned.contains(resumable->transferId), param.abandoned);
    EXPECT_FALSE(c.isTransferActive());
    // The close shows who still owns the token: one release if the selection was kept, none if the
    // engine consumed it.
    test::await(c.close());
    EXPECT_EQ(sessions->released.size(), param.selectionKept ? 1 : 0) << "a consumed token is never released";
}

INSTANTIATE_TEST_SUITE_P(
    Branches, OfferError,
    ::testing::Values(
        OfferErrorCase{"retryable", true, false, false, true, true, "finishError:history-t.bin:network_changed", false},
        OfferErrorCase{"notRetryable", false, false, false, false, true, "finishError:history-t.bin:network_changed",
                       true},
        OfferErrorCase{"consumed", true, true, false, false, false, "finishError:history-t.bin:network_changed", false},
        // A declined offer leaves no record and no task, even when the error says retryable.
        OfferErrorCase{"rejected", true, false, true, true, true, "discard:history-t.bin", true},
        // Declining takes nothing: the same content may be sent again.
        OfferErrorCase{"rejectedNotRetryable", false, false, true, true, true, "discard:history-t.bin", true}),
    [](const auto &info) { return std::string(info.param.name); });

// An offer the receiver declined or left to expire ends twice: the engine's answer to the offer
// and the offer's own last snapshot, in either order. Whatever the order, the send ends with
// the answer's own code, and Send Again is offered.
struct UnansweredOfferCase {
    const char *name;
    const char *code;
    bool retryable;
    bool rejected;
    // Decides which of the two ends arrives first. The answer is the error of the offer call; the
    // snapshot is a cancelled one carrying the same code.
    bool snapshotFirst;
};

class UnansweredOffer : public ControllerTest, public ::testing::WithParamInterface<UnansweredOfferCase> {};

// The cancelled snapshot alone would show the stage cancelled, which reads as if this person had
// stopped the send. The answer has to win in both orders, so the stage ends failed, and a snapshot
// that comes after the answer must not overwrite it.
TEST_P(UnansweredOffer, EndsWithItsOwnCodeWhicheverEndArrivesFirst)
{
    const UnansweredOfferCase &param = GetParam();
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    const QString code = QString::fromLatin1(param.code);
    TransferSnapshot last = snapshot(PeerTransferStage::cancelled, 0, 100);
    last.failure = TransferFailure{code, param.retryable, QStringLiteral("raw")};
    // Keeps the offer unanswered, so that a connecting snapshot, and in two rows the last one as
    // well, can arrive while the send is still waiting.
    presence->offerGate.close();
    auto send = c.sendTo(c.peers().first());
    sessions->snapshots.push(snapshot(PeerTransferStage::connecting, 0, 100));
    if (param.snapshotFirst)
        sessions->snapshots.push(last);
    presence->offerError = std::make_exception_ptr(platformError(code, param.retryable, false, param.rejected));
    presence->offerGate.open();
    test::await(std::move(send));
    if (!param.snapshotFirst)
        sessions->snapshots.push(last);
    test::drainEvents();

    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    ASSERT_TRUE(c.failure());
    EXPECT_EQ(c.failure()->code, code);
    EXPECT_EQ(c.failure()->message, l10n::transferErrorMessage(code));
    EXPECT_TRUE(c.canRetry());
    EXPECT_FALSE(c.isTransferActive());
    test::await(c.retry());
    EXPECT_EQ(presence->offers.size(), 2) << "Send Again offers the same content again";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnansweredOffer,
    ::testing::Values(UnansweredOfferCase{"declinedAnswerFirst", "offer_declined", false, true, false},
                      UnansweredOfferCase{"declinedSnapshotFirst", "offer_declined", false, true, true},
                      UnansweredOfferCase{"expiredAnswerFirst", "offer_expired", true, false, false},
                      UnansweredOfferCase{"expiredSnapshotFirst", "offer_expired", true, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// After an answered offer its last snapshot may still come, and the controller must not let that
// overwrite the answer. Here it does not come, so the first snapshot is from another transfer and
// has to be shown.
TEST_F(ControllerTest, AfterAnAnsweredOfferTheNextTransfersSnapshotsAreShown)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("offer_declined"), false, false, true));
    test::await(c.sendTo(c.peers().first()));
    ASSERT_EQ(c.stage(), PeerTransferStage::failed);
    // No last snapshot came for that offer; a receive that starts now is shown as it runs.
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 10, 100));
    sessions->snapshots.push(snapshot(PeerTransferStage::completed, 100, 100));
    EXPECT_EQ(c.stage(), PeerTransferStage::failed) << "a completed snapshot without digests is a mismatch";
    // The stage was failed before the snapshots too, so it alone would prove nothing. The new code
    // and the 100 bytes show that both snapshots got through and were not taken for the end of the
    // declined offer.
    EXPECT_EQ(c.failure()->code, QStringLiteral("blake3_mismatch"));
    EXPECT_EQ(c.transferredBytes(), 100);
}

TEST_F(ControllerTest, TheEnginesCancelledSnapshotAfterOwnCancelShowsNoFailure)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::await(c.sendTo(c.peers().first()));
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 5, 100));
    test::await(c.cancel());
    TransferSnapshot cancelled = snapshot(PeerTransferStage::cancelled, 5, 100);
    // The engine reports the person's own cancel as a failure with the code "cancelled". Showing
    // it as an error would be wrong, so the controller drops the failure and keeps the stage. The
    // code "peer_cancelled" is different news and stays visible, even in a later snapshot.
    cancelled.failure = TransferFailure{QStringLiteral("cancelled"), false, QStringLiteral("by the user")};
    sessions->snapshots.push(cancelled);
    EXPECT_EQ(c.stage(), PeerTransferStage::cancelled);
    EXPECT_FALSE(c.failure()) << "the card's failure box stays empty after the person's own Cancel";
    // The other device's cancel is still told.
    cancelled.failure = TransferFailure{QStringLiteral("peer_cancelled"), false, QStringLiteral("x")};
    sessions->snapshots.push(cancelled);
    ASSERT_TRUE(c.failure());
    EXPECT_EQ(c.failure()->code, QStringLiteral("peer_cancelled"));
}

TEST_F(ControllerTest, UnexpectedErrorBeforeTheOfferIsInternal)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    // An exception that is not a platform error has neither a code nor a retryable flag. It is
    // shown as "internal", and Send Again is not offered for a fault of unknown cause.
    presence->offerError = std::make_exception_ptr(std::runtime_error("unexpected"));
    test::await(c.sendTo(c.peers().first()));
    EXPECT_EQ(c.failure()->code, QStringLiteral("internal"));
    EXPECT_FALSE(c.canRetry());
}

TEST_F(ControllerTest, UnauthenticatedPeerReachesTheUserAsAFailure)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("authentication_failed")));
    test::await(c.sendTo(c.peers().first()));
    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    EXPECT_EQ(c.failure()->code, QStringLiteral("authentication_failed"));
    EXPECT_EQ(c.failure()->message, l10n::transferErrorMessage(QStringLiteral("authentication_failed")));
}

// The upper edge of the folder limit: 300 files go out as a folder without the archiver, while 301
// in the next test are packed.
TEST_F(ControllerTest, ExactlyThreeHundredFilesAreOfferedAsAFolder)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    picker->next = folder(QStringLiteral("dir"), 300);
    test::await(c.pickFolder());
    test::await(c.sendTo(c.peers().first()));
    EXPECT_EQ(archiver->builds, 0);
    EXPECT_EQ(presence->offers.first().kind, TransferSourceKind::folder);
}

TEST_F(ControllerTest, LargeFolderIsPackedWithThrottledProgressAndItsFolderTokenReleasedOnce)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    picker->next = folder(QStringLiteral("dir"), 301);
    test::await(c.pickFolder());
    // Lets the archiver work on the test clock, so that each report below has its own time in
    // microseconds, followed by progress and message. The throttle can then be checked without
    // real waiting.
    archiver->clockNow = &clock->now;
    // The second report comes 50 ms after the first and is dropped. The third is 100 ms after the
    // first and is shown. The fourth is only 50 ms after the third, yet it is shown because it is
    // the last; dropping it would leave the bar at 0.5.
    archiver->reports = {{6'000'000, 0.0, QStringLiteral("first")},
                         {6'050'000, 0.3, QStringLiteral("too soon")},
                         {6'100'000, 0.5, QStringLiteral("shown")},
                         {6'150'000, 0.999, QStringLiteral("final")}};
    // Holds the archiver after its reports, so the state during packing can be read before the
    // send goes on.
    archiver->gate.close();
    QSignalSpy messages(&c, &PeerTransferController::preparationMessageChanged);
    auto send = c.sendTo(c.peers().first());
    EXPECT_TRUE(c.preparingArchive());
    EXPECT_EQ(c.stage(), PeerTransferStage::selecting);
    // Packing already counts as an active transfer although nothing has been offered, so the page
    // can offer Cancel and refuse a second send.
    EXPECT_TRUE(c.isTransferActive());
    EXPECT_EQ(c.preparationMessage(), QStringLiteral("final"));
    EXPECT_DOUBLE_EQ(*c.preparationProgress(), 0.999);
    EXPECT_EQ(messages.count(), 4) << "creating, first, shown, final; the report inside 100 ms is skipped";
    archiver->gate.open();
    test::await(std::move(send));
    test::drainEvents();
    ASSERT_EQ(presence->offers.size(), 1);
    EXPECT_EQ(presence->offers.first().mediaType, std::optional<QString>(QStringLiteral("application/zip")));
    // The archive replaces the folder as the selection, and that frees the folder's token. The
    // archive's own token goes to the engine with the offer and must not appear here.
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("dir")});
    EXPECT_FALSE(c.preparingArchive());
}

// A folder of 301 files cannot be offered as it is, so the missing archiver is a real failure
// here, unlike the other optional collaborators, whose steps are simply left out.
TEST_F(ControllerTest, PackingWithoutAnArchiverFailsAsArchiveFailed)
{
    auto &c = make(false);
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    picker->next = folder(QStringLiteral("dir"), 301);
    test::await(c.pickFolder());
    test::await(c.sendTo(c.peers().first()));
    EXPECT_EQ(c.failure()->code, QStringLiteral("archive_failed"));
}

TEST_F(ControllerTest, AfterPackingTheDeviceIsAwaitedAndFoundByIdUnderANewName)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    picker->next = folder(QStringLiteral("dir"), 301);
    test::await(c.pickFolder());
    archiver->gate.close();
    auto send = c.sendTo(c.peers().first());
    // The device drops out while the folder is being packed. After long packing this is ordinary,
    // so the send then waits for the device instead of failing at once as a single file does.
    listPeers({});
    // Must be set before the gate opens, because the waiting begins as soon as packing ends. The
    // device comes back during the third pause and is found right after it, which is why the count
    // ends at 3.
    clock->onPause = [this](int pauses) {
        if (pauses == 3)
            listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat renamed"))});
    };
    archiver->gate.open();
    EXPECT_TRUE(test::spinUntil([&] { return presence->offers.size() == 1; }));
    test::await(std::move(send));
    // The search goes by id alone, and the offer uses the new entry, with the name it has now.
    EXPECT_EQ(presence->offerPeers.first().displayName, QStringLiteral("Pat renamed"));
    EXPECT_EQ(clock->pauses, 3);
}

TEST_F(ControllerTest, AfterThirtySecondsTheArchiveStaysSelectedAndRetryDoesNotPackAgain)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    picker->next = folder(QStringLiteral("dir"), 301);
    test::await(c.pickFolder());
    archiver->gate.close();
    auto send = c.sendTo(c.peers().first());
    listPeers({});
    archiver->gate.open();
    test::await(std::move(send));
    // The device never returns. The wait gives up after 120 pauses, which over thirty seconds
    // makes one look every 250 ms.
    EXPECT_EQ(clock->pauses, 120);
    EXPECT_EQ(c.failure()->code, QStringLiteral("peer_unavailable"));
    EXPECT_TRUE(c.canRetry());
    // The finished archive stays selected in place of the folder. The retry can therefore offer it
    // directly, and the build count of 1 proves that the packing is not repeated.
    EXPECT_EQ(c.selectedSource()->mediaType, std::optional<QString>(QStringLiteral("application/zip")));
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    test::await(c.retry());
    EXPECT_EQ(archiver->builds, 1);
    ASSERT_EQ(presence->offers.size(), 1);
}

// Each stop point of a send: the send is held there, cancelled, then let go; nothing it does
// afterwards may change the state or reach the engine.
enum class StopPoint { packing, packingFinishedLate, waiting, resumable, history, offer };

struct StopCase {
    const char *name;
    StopPoint point;
    // Ready if the cancel lands before the task is begun, when the person only returns to their
    // selection. From the task on, the send itself is cancelled and the selection is given up.
    PeerTransferStage stageAfterCancel;
    // The number of session cancels. It is 0 in all six rows, since no offer has become a session
    // at these points.
    int cancelsInEngine;
    // The number of released tokens. Which token it is depends on the row: the late archive, the
    // folder that was replaced, or the unsent file.
    int releases;
};

class TicketStaleness : public ControllerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TicketStaleness, CancelAtEveryStopPointLeavesNoLateWrites)
{
    auto &c = make();
    const StopCase &param = GetParam();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    // These three points lie in or after packing and are reached only with more than 300 files.
    // The others use a single file, which goes straight to the task, the record and the offer.
    const bool packing = param.point == StopPoint::packing || param.point == StopPoint::packingFinishedLate
        || param.point == StopPoint::waiting;
    picker->next = packing ? folder(QStringLiteral("dir"), 301) : file(QStringLiteral("t"));
    test::await(packing ? c.pickFolder() : c.pickFile());
    switch (param.point) {
    case StopPoint::packing:
        archiver->gate.close();
        break;
    case StopPoint::packingFinishedLate:
        // The archiver ignores the cancel and still delivers an archive. Nobody wants it by then,
        // so the resumed send has to release it without selecting it; the release count of 1 is
        // that archive.
        archiver->honoursCancel = false;
        archiver->gate.close();
        break;
    case StopPoint::waiting:
        break;
    case StopPoint::resumable:
        resumable->gate.close();
        break;
    case StopPoint::history:
        history->gate.close();
        break;
    case StopPoint::offer:
        presence->offerGate.close();
        break;
    }
    // Copied before the list is emptied, because the entry is gone from peers() afterwards while
    // the send still needs the device.
    const NearbyPeer tapped = c.peers().first();
    if (param.point == StopPoint::waiting)
        listPeers({});
    auto send = c.sendTo(tapped);
    if (param.point == StopPoint::waiting) {
        // Makes sure the send has really reached the waiting loop. Otherwise the cancel could land
        // during packing and test another point.
        ASSERT_TRUE(test::spinUntil([&] { return clock->pauses > 0; }));
        EXPECT_DOUBLE_EQ(*c.preparationProgress(), 1.0);
        EXPECT_EQ(c.preparationMessage(), QStringLiteral("ZIP64 is ready. Waiting for Pat to reconnect"));
    }
    // The cancel starts first and the gates open afterwards. The held step therefore resumes in a
    // send that is already stale and must see this before it writes state or goes on to the next
    // step.
    auto cancelling = c.cancel();
    archiver->gate.open();
    resumable->gate.open();
    history->gate.open();
    test::await(std::move(cancelling));
    // The offer gate is not opened above. For that row the withdrawal made by the cancel has to
    // end the held offer, or the send would stay suspended.
    test::await(std::move(send));
    test::drainEvents();
    EXPECT_EQ(c.stage(), param.stageAfterCancel);
    EXPECT_FALSE(c.failure());
    EXPECT_FALSE(c.isTransferActive());
    EXPECT_EQ(sessions->cancels, param.cancelsInEngine);
    EXPECT_EQ(sessions->released.size(), param.releases);
    if (param.point != StopPoint::offer) {
        EXPECT_TRUE(presence->offers.isEmpty());
    }
    // A later snapshot-free moment changes nothing more.
    test::drainEvents();
    EXPECT_EQ(c.stage(), param.stageAfterCancel);
}

INSTANTIATE_TEST_SUITE_P(
    Points, TicketStaleness,
    ::testing::Values(
        // Packing stops; the folder stays selected and nothing is released.
        StopCase{"packing", StopPoint::packing, PeerTransferStage::ready, 0, 0},
        // An archive finished after the cancel is released; the folder stays selected.
        StopCase{"packingFinishedLate", StopPoint::packingFinishedLate, PeerTransferStage::ready, 0, 1},
        // The adopted archive stays selected; the folder's token went when it was adopted.
        StopCase{"waiting", StopPoint::waiting, PeerTransferStage::ready, 0, 1},
        // Not yet offering: an ordinary cancel reaches the session engine.
        StopCase{"resumable", StopPoint::resumable, PeerTransferStage::cancelled, 0, 1},
        StopCase{"history", StopPoint::history, PeerTransferStage::cancelled, 0, 1},
        StopCase{"offer", StopPoint::offer, PeerTransferStage::cancelled, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A cancel or close that comes while the resumable task is being made, or while the history
// record of the send is being written: the task already exists (the host retains the source for
// it), so it is abandoned, the unsent selection is released and nothing reaches the engine.
struct TaskCreationStopCase {
    const char *name;
    bool close;
    // True holds the send while the record is being written, false while the task is being made.
    bool atHistory;
    // The whole history log, in order. Stopping during the record shows both the begin and the
    // finish, so the begun record does not stay open.
    QStringList historyCalls;
};

class TaskCreationStop : public ControllerTest, public ::testing::WithParamInterface<TaskCreationStopCase> {};

TEST_P(TaskCreationStop, AbandonsTheTaskAndReleasesTheSelection)
{
    auto &c = make();
    const TaskCreationStopCase &param = GetParam();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::Gate &held = param.atHistory ? history->gate : resumable->gate;
    held.close();
    auto send = c.sendTo(c.peers().first());
    // The task has been begun by the time the send is held, at either gate. That is why a stop
    // here has to abandon it: otherwise the host would go on keeping the source for a send that
    // will never run.
    ASSERT_EQ(resumable->begins, 1);
    // Stopping has to come before the gate opens, so the step that resumes finds the send already
    // given up. Close and cancel must clean up in the same way.
    auto stopping = param.close ? c.close() : c.cancel();
    held.open();
    test::await(std::move(stopping));
    test::await(std::move(send));
    test::drainEvents();
    EXPECT_EQ(resumable->abandoned, QStringList{resumable->transferId}) << "the task made for the send is given up";
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("t")}) << "the offer never took the token";
    EXPECT_TRUE(presence->offers.isEmpty());
    EXPECT_EQ(sessions->cancels, 0);
    EXPECT_EQ(history->calls, param.historyCalls);
    if (!param.close) {
        EXPECT_EQ(c.stage(), PeerTransferStage::cancelled);
        EXPECT_FALSE(c.isTransferActive());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, TaskCreationStop,
    ::testing::Values(
        // No record was begun: the tracker is told of a cancel without an id, which it ignores.
        TaskCreationStopCase{"cancelWhileTheTaskIsMade", false, false, {QStringLiteral("finish:-:cancelled")}},
        TaskCreationStopCase{"closeWhileTheTaskIsMade", true, false, {QStringLiteral("finish:-:cancelled")}},
        TaskCreationStopCase{"cancelWhileTheRecordIsWritten", false, true,
                             {QStringLiteral("begin:0123456789abcdef0123456789abcdef"),
                              QStringLiteral("finish:history-t.bin:cancelled")}},
        TaskCreationStopCase{"closeWhileTheRecordIsWritten", true, true,
                             {QStringLiteral("begin:0123456789abcdef0123456789abcdef"),
                              QStringLiteral("finish:history-t.bin:cancelled")}}),
    [](const auto &info) { return std::string(info.param.name); });

// Once the engine has the transfer, a cancel goes to the session, and the token is the engine's to
// clean up. The controller only finishes the record as cancelled and abandons the resumable task.
TEST_F(ControllerTest, CancelWhileTransferringCancelsTheSessionAndReleasesNothing)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::await(c.sendTo(c.peers().first()));
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 5, 100));
    test::await(c.cancel());
    EXPECT_EQ(sessions->cancels, 1);
    EXPECT_TRUE(sessions->released.isEmpty());
    EXPECT_EQ(c.stage(), PeerTransferStage::cancelled);
    EXPECT_EQ(history->calls.last(), QStringLiteral("finish:history-t.bin:cancelled"));
    EXPECT_EQ(resumable->abandoned, QStringList{resumable->transferId});
}

TEST_F(ControllerTest, CancelWhenTheOfferBecameASessionMeanwhileCancelsTheSession)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    presence->offerGate.close();
    auto send = c.sendTo(c.peers().first());
    // The engine takes the offer just as the user cancels: cancelOutgoingOffer finds nothing
    // pending any more, and the offer completes afterwards.
    presence->offerPending = false;
    auto cancelling = c.cancel();
    presence->offerGate.open();
    test::await(std::move(send));
    test::await(std::move(cancelling));
    // Withdrawing found no pending offer, so the cancel has to follow up when the offer turns into
    // a session. Without that second step the transfer would run on while the page shows
    // cancelled. The token is not released, as the engine had taken it.
    EXPECT_EQ(sessions->cancels, 1);
    EXPECT_TRUE(sessions->released.isEmpty());
    EXPECT_EQ(c.stage(), PeerTransferStage::cancelled);
}

struct ResumableKeepCase {
    const char *name;
    PeerTransferStage stage;
    bool retryable;
    // A kept task can be continued later, which makes sense only for a failure that may be
    // retried.
    bool kept;
};

class ResumableKeep : public ControllerTest, public ::testing::WithParamInterface<ResumableKeepCase> {};

TEST_P(ResumableKeep, TerminalSnapshotKeepsTheTaskOnlyForARetryableFailure)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::await(c.sendTo(c.peers().first()));
    TransferSnapshot s = snapshot(GetParam().stage, 1, 100);
    if (GetParam().stage == PeerTransferStage::failed)
        s.failure = TransferFailure{QStringLiteral("network_changed"), GetParam().retryable, QString()};
    sessions->snapshots.push(s);
    // A cancel afterwards abandons whatever task the controller still holds.
    test::await(c.cancel());
    // The list has one entry, made by the cancel. It holds the transfer id if the controller still
    // kept the task and "-" if the terminal snapshot had already made it forget the id.
    EXPECT_EQ(resumable->abandoned,
              QStringList{GetParam().kept ? resumable->transferId : QStringLiteral("-")});
}

INSTANTIATE_TEST_SUITE_P(Terminal, ResumableKeep,
                         ::testing::Values(ResumableKeepCase{"failedRetryable", PeerTransferStage::failed, true, true},
                                           ResumableKeepCase{"failedFinal", PeerTransferStage::failed, false, false},
                                           ResumableKeepCase{"cancelled", PeerTransferStage::cancelled, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// There are two reasons to refuse: the first retry comes when nothing has failed, the second after
// a failure that is marked as final. The number of offers stays at 1, from the ordinary send.
TEST_F(ControllerTest, RetryIsRefusedWithoutARetryableFailure)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    test::await(c.retry());
    EXPECT_TRUE(presence->offers.isEmpty());
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("io"), false));
    test::await(c.sendTo(c.peers().first()));
    EXPECT_FALSE(c.canRetry());
    test::await(c.retry());
    EXPECT_EQ(presence->offers.size(), 1);
}

TEST_F(ControllerTest, CloseWhileOfferingWithdrawsFinishesTheRecordAndAbandonsTheTask)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    presence->offerGate.close();
    auto send = c.sendTo(c.peers().first());
    // The offer gate stays closed. The close has to withdraw the offer and so end the send; the
    // engine had not taken the token, which is why it is released here, unlike after a cancelled
    // session.
    test::await(c.close());
    test::await(std::move(send));
    EXPECT_TRUE(presence->calls.contains(QStringLiteral("cancelOutgoingOffer")));
    EXPECT_EQ(history->calls.last(), QStringLiteral("finish:history-t.bin:cancelled"));
    EXPECT_EQ(resumable->abandoned, QStringList{resumable->transferId});
    EXPECT_EQ(sessions->released, QStringList{QStringLiteral("t")});
}

// ---- Resumed sends -----------------------------------------------------------------------

constexpr std::int64_t kMB = 1'000'000;

// An outgoing task of 1000 MB to device "p". Its id differs from the one the resumable fake gives
// to new sends, so the two cannot be confused in the logs. The parameter is the progress that was
// saved on this side.
ResumableTransferTask resumedTask(std::int64_t saved)
{
    ResumableTransferTask task;
    task.transferId = QStringLiteral("fedcba9876543210fedcba9876543210");
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = QStringLiteral("p");
    task.peerDisplayName = QStringLiteral("Pat");
    task.fileName = QStringLiteral("big.bin");
    task.sizeBytes = 1000 * kMB;
    task.fileCount = 1;
    task.transferredBytes = saved;
    return task;
}

// A resumed send is run by the coordinator, which reports it in steps: starting, then offered,
// then ordinary snapshots. The controller has no selection for it and takes name, size and peer
// from the task, but must show it like a send of its own.
TEST_F(ControllerTest, AResumedSendIsShownFromItsStartToItsVerifiedEnd)
{
    auto &c = make();
    const NearbyPeer pat = peer(QStringLiteral("p"), QStringLiteral("Pat"));
    listPeers({pat});
    QSignalSpy shown(&c, &PeerTransferController::resumedSendStarted);
    // This side saved 880 MB, while the snapshots below report 900 MB held by the receiver. The
    // figures shown must follow the snapshots, not the saved value.
    const ResumableTransferTask task = resumedTask(880 * kMB);
    c.resumedSendStarting(task, pat);
    ASSERT_EQ(shown.count(), 1);
    const QVariantMap dialog = shown.first().first().toMap();
    EXPECT_EQ(dialog.value(QStringLiteral("peerName")).toString(), QStringLiteral("Pat"));
    EXPECT_TRUE(dialog.value(QStringLiteral("resumed")).toBool());
    const QVariantMap source = dialog.value(QStringLiteral("source")).toMap();
    EXPECT_EQ(source.value(QStringLiteral("displayName")).toString(), QStringLiteral("big.bin"));
    EXPECT_EQ(source.value(QStringLiteral("sizeBytes")).toLongLong(), 1000 * kMB);
    EXPECT_FALSE(source.value(QStringLiteral("isFolder")).toBool());

    // Shown as this device's own send, not as a receive.
    EXPECT_EQ(c.stage(), PeerTransferStage::connecting);
    EXPECT_TRUE(c.isTransferActive());
    EXPECT_FALSE(c.isReceivingActive());
    EXPECT_EQ(c.totalBytes(), 1000 * kMB);
    c.resumedSendOffered(task.transferId);
    EXPECT_TRUE(c.isTransferActive());
    EXPECT_FALSE(c.isReceivingActive());
    // The content belongs to the task and not to a selection, so there is nothing here that Send
    // Again could offer.
    EXPECT_FALSE(c.canRetry());

    // The receiver holds 900 of 1000 MB: the first speed shown counts only what this run moves.
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 0, 1000 * kMB));
    // The jump from 0 to 900 MB is data from the earlier run and must become the starting point
    // for the speed. The next step adds 15 MB in half a second, which gives 30 MB/s; counted from
    // 0 it would read 1830 MB/s.
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 900 * kMB, 1000 * kMB));
    // Progress, unlike speed, covers the whole file: 900 of 1000 MB is 0.9.
    EXPECT_DOUBLE_EQ(c.progress(), 0.9);
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 915 * kMB, 1000 * kMB));
    clock->advanceAndTick(500'000);
    ASSERT_TRUE(c.bytesPerSecond());
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 30.0 * kMB) << "15 MB in half a second";
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 930 * kMB, 1000 * kMB));
    clock->advanceAndTick(500'000);
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 30.0 * kMB);
    EXPECT_FALSE(c.isReceivingActive());

    TransferSnapshot done = snapshot(PeerTransferStage::completed, 1000 * kMB, 1000 * kMB);
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab");
    sessions->snapshots.push(done);
    EXPECT_EQ(c.stage(), PeerTransferStage::completed);
    EXPECT_TRUE(c.isIntegrityVerified());
    EXPECT_FALSE(c.isTransferActive());
    EXPECT_TRUE(resumable->abandoned.isEmpty()) << "the coordinator ends the resumed task itself";
}

// Guards the other side of the rule for resumed sends. Here the first 10 MB really moved in this
// run, so they count: 10 MB in half a second is 20 MB/s. Treated as a starting point they would
// give 0.
TEST_F(ControllerTest, SpeedOfAFirstSendStillCountsItsFirstBytes)
{
    auto &c = make();
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t"), 100 * kMB));
    test::await(c.sendTo(c.peers().first()));
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 0, 100 * kMB));
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 10 * kMB, 100 * kMB));
    clock->advanceAndTick(500'000);
    EXPECT_DOUBLE_EQ(*c.bytesPerSecond(), 20.0 * kMB);
}

enum class ResumedEnd { failedBeforeOffer, cancelWhileOffering, cancelBeforeTheEngineTookIt, cancelWhileTransferring };

struct ResumedEndCase {
    const char *name;
    ResumedEnd end;
    PeerTransferStage stage;
    const char *failureCode;
    int sessionCancels;
    // Whether the pending offer was withdrawn. It is true for both cancels that come before
    // resumedSendOffered, and false once the transfer is running, when the session is cancelled
    // instead.
    bool withdrawn;
};

class ResumedSendEnds : public ControllerTest, public ::testing::WithParamInterface<ResumedEndCase> {};

TEST_P(ResumedSendEnds, ShowTheirOutcomeWithoutSendAgain)
{
    auto &c = make();
    const NearbyPeer pat = peer(QStringLiteral("p"), QStringLiteral("Pat"));
    listPeers({pat});
    // The person has chosen content of their own while the resumed send runs. Neither failing nor
    // cancelling the resumed send may release or clear it.
    select(file(QStringLiteral("kept")));
    const ResumableTransferTask task = resumedTask(100 * kMB);
    c.resumedSendStarting(task, pat);
    const ResumedEndCase &param = GetParam();
    switch (param.end) {
    case ResumedEnd::failedBeforeOffer:
        c.resumedSendFailed(task.transferId, QStringLiteral("source_hash_conflict"));
        break;
    case ResumedEnd::cancelWhileOffering:
        test::await(c.cancel());
        // The withdrawn offer fails in the coordinator; that is not shown over the cancel.
        c.resumedSendFailed(task.transferId, QStringLiteral("cancelled"));
        break;
    case ResumedEnd::cancelBeforeTheEngineTookIt:
        // The cancel finds the offer not yet taken and withdraws it, but the engine accepts it all
        // the same. The late resumedSendOffered must not revive the send; it has to cancel the new
        // session, which gives the count of 1. The drain lets that cancel run.
        test::await(c.cancel());
        c.resumedSendOffered(task.transferId);
        test::drainEvents();
        break;
    case ResumedEnd::cancelWhileTransferring:
        c.resumedSendOffered(task.transferId);
        sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 200 * kMB, 1000 * kMB));
        test::await(c.cancel());
        break;
    }
    EXPECT_EQ(c.stage(), param.stage);
    if (param.failureCode) {
        ASSERT_TRUE(c.failure());
        EXPECT_EQ(c.failure()->code, QString::fromLatin1(param.failureCode));
        EXPECT_EQ(c.failure()->message, l10n::transferErrorMessage(QString::fromLatin1(param.failureCode)));
        EXPECT_FALSE(c.failure()->retryable);
    } else {
        EXPECT_FALSE(c.failure());
    }
    EXPECT_FALSE(c.isTransferActive());
    // Even a failure gives no Send Again, because the only selection is the person's own content
    // and a retry would send that instead.
    EXPECT_FALSE(c.canRetry());
    EXPECT_EQ(sessions->cancels, param.sessionCancels);
    EXPECT_EQ(presence->calls.contains(QStringLiteral("cancelOutgoingOffer")), param.withdrawn);
    EXPECT_TRUE(sessions->released.isEmpty()) << "the person's own selection is never touched";
    ASSERT_TRUE(c.selectedSource());
    EXPECT_EQ(c.selectedSource()->sourceToken, QStringLiteral("kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ResumedSendEnds,
    ::testing::Values(
        ResumedEndCase{"failedBeforeOffer", ResumedEnd::failedBeforeOffer, PeerTransferStage::failed, "source_hash_conflict", 0,
                       false},
        ResumedEndCase{"cancelWhileOffering", ResumedEnd::cancelWhileOffering, PeerTransferStage::cancelled, nullptr, 0, true},
        ResumedEndCase{"cancelBeforeTheEngineTookIt", ResumedEnd::cancelBeforeTheEngineTookIt, PeerTransferStage::cancelled,
                       nullptr, 1, true},
        ResumedEndCase{"cancelWhileTransferring", ResumedEnd::cancelWhileTransferring, PeerTransferStage::cancelled, nullptr,
                       1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The controller shows one transfer at a time. The start is ignored while a receive runs, and so
// is the failure that follows it: it belongs to a send that was never shown and must not fail the
// receive.
TEST_F(ControllerTest, AResumedSendIsNotShownOverAnotherTransfer)
{
    auto &c = make();
    const NearbyPeer pat = peer(QStringLiteral("p"), QStringLiteral("Pat"));
    listPeers({pat});
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 5, 10));
    QSignalSpy shown(&c, &PeerTransferController::resumedSendStarted);
    c.resumedSendStarting(resumedTask(0), pat);
    c.resumedSendFailed(resumedTask(0).transferId, QStringLiteral("io"));
    EXPECT_EQ(shown.count(), 0);
    EXPECT_EQ(c.stage(), PeerTransferStage::transferring);
    EXPECT_TRUE(c.isReceivingActive());
    EXPECT_FALSE(c.failure());
}

// ---- Receive switch and device name -----------------------------------------------------

TEST_F(ControllerTest, ReceiveSwitch)
{
    auto &c = make();
    sessions->snapshots.push(snapshot(PeerTransferStage::transferring, 1, 10));
    // Switching off now would break the running receive, so the call returns without reaching the
    // lifecycle and without showing an error.
    test::await(c.setReceiveEnabled(false));
    EXPECT_TRUE(lifecycle->switches.isEmpty()) << "switching off during a receive is refused";
    sessions->snapshots.push(snapshot(PeerTransferStage::cancelled, 1, 10));
    presence->calls.clear();
    test::await(c.setReceiveEnabled(true));
    // A successful switch restarts browsing, stop first and then start, so that discovery runs
    // under the new setting.
    EXPECT_EQ(presence->calls, (QStringList{QStringLiteral("stopBrowsing"), QStringLiteral("startBrowsing")}));
    lifecycle->switchError = std::make_exception_ptr(platformError(QStringLiteral("not_ready"), true));
    test::await(c.setReceiveEnabled(false));
    EXPECT_EQ(c.stage(), PeerTransferStage::failed);
    EXPECT_EQ(c.failure()->code, QStringLiteral("not_ready"));
}

struct AliasCase {
    const char *name;
    QString input;
    // Whether the name is stored before an error is thrown. This lets one error mean two things:
    // saved but not yet in effect, or not saved at all.
    bool saves;
    std::function<std::exception_ptr()> error;
    shell::CustomToast::Kind kind;
    QString toast;
    bool discoveryFailure;
};

class DeviceAlias : public ControllerTest, public ::testing::WithParamInterface<AliasCase> {};

// The toast tells the person what became of the name. An error after saving is still partly good
// news and gives a plain toast plus a discovery failure; an error without saving gives a failure
// toast. Only the text of an ArgumentError is shown as it stands, while platform and state errors
// get the general sentence. The busy flag has to be cleared in all of these cases.
TEST_P(DeviceAlias, EveryOutcomeIsToasted)
{
    auto &c = make();
    lifecycle->aliasSaves = GetParam().saves;
    if (GetParam().error)
        lifecycle->aliasError = GetParam().error();
    test::await(c.updateDeviceAlias(GetParam().input));
    EXPECT_EQ(shell::CustomToast::instance().message(), GetParam().toast);
    EXPECT_EQ(shell::CustomToast::instance().kind(), GetParam().kind);
    EXPECT_EQ(c.discoveryFailure().has_value(), GetParam().discoveryFailure);
    EXPECT_FALSE(c.updatingDeviceAlias());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeviceAlias,
    ::testing::Values(
        AliasCase{"updated", QStringLiteral(" Desk "), true, {}, shell::CustomToast::Kind::Success,
                  QStringLiteral("Device name updated"), false},
        AliasCase{"restored", QStringLiteral("   "), true, {}, shell::CustomToast::Kind::Success,
                  QStringLiteral("System default name restored"), false},
        AliasCase{"savedButNotRestarted", QStringLiteral("Desk"), true,
                  [] { return std::make_exception_ptr(platformError(QStringLiteral("not_ready"))); },
                  shell::CustomToast::Kind::Plain,
                  QStringLiteral("Name saved. It will take effect when device discovery resumes."), true},
        AliasCase{"notSaved", QStringLiteral("Desk"), false,
                  [] { return std::make_exception_ptr(platformError(QStringLiteral("io"))); },
                  shell::CustomToast::Kind::Failure, QStringLiteral("Could not update the device name"), false},
        AliasCase{"refusedByRules", QStringLiteral("Desk"), false,
                  [] { return std::make_exception_ptr(core::ArgumentError(QStringLiteral("The name must be on one line"))); },
                  shell::CustomToast::Kind::Failure, QStringLiteral("The name must be on one line"), false},
        AliasCase{"other", QStringLiteral("Desk"), false,
                  [] { return std::make_exception_ptr(core::StateError(QStringLiteral("write refused"))); },
                  shell::CustomToast::Kind::Failure, QStringLiteral("Could not update the device name"), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Quick Text (its own tests: quick_text_composer_test.cpp) -----------------------------

TEST_F(ControllerTest, QuickTextIsClosedWithTheController)
{
    // The controller owns the Quick Text part and must close it along with itself, including its
    // editor, or the editor would remain in use after the page has gone.
    auto &c = make();
    test::await(c.close());
    EXPECT_TRUE(c.quickText()->isClosed());
    EXPECT_TRUE(c.quickText()->editor()->disposed());
}

} // namespace

TEST_F(ControllerTest, PresenceValuesAreMirroredWithAChangeSignal)
{
    auto &c = make();
    QSignalSpy changed(&c, &PeerTransferController::presenceStateChanged);
    lifecycle->setState(false, true);
    EXPECT_FALSE(c.receiveEnabled());
    EXPECT_TRUE(c.presenceActive());
    lifecycle->setName(QStringLiteral("Desk <b>1</b>"), true);
    // The name is passed on exactly as it is, markup included. Whatever displays it has to treat
    // it as plain text.
    EXPECT_EQ(c.deviceName(), QStringLiteral("Desk <b>1</b>"));
    EXPECT_TRUE(c.aliasIsCustom());
    // One signal per update, although each update changes two values at once; a signal per value
    // would make the count 4.
    EXPECT_EQ(changed.count(), 2);

    lifecycle->switchError = std::make_exception_ptr(platformError(QStringLiteral("not_ready"), true));
    test::await(c.setReceiveEnabled(true));
    // The switch was off and the attempt to turn it on fails, so it must read off again. Otherwise
    // the page would claim to receive while nothing listens.
    EXPECT_FALSE(c.receiveEnabled()) << "a failed switch is put back";
}

// The request calls start an operation and return a number at once; requestFinished carries the
// same number when that operation ends. The signal must come on a later turn, as a caller can only
// match a number it has already received.
TEST_F(ControllerTest, RequestsReportTheirEndOnALaterTurnWithTheirNumber)
{
    auto &c = make();
    QSignalSpy finished(&c, &PeerTransferController::requestFinished);
    listPeers({peer(QStringLiteral("p"), QStringLiteral("Pat"))});
    select(file(QStringLiteral("t")));
    presence->offerGate.close();
    const int send = c.requestSendTo(QStringLiteral("p"));
    test::drainEvents();
    EXPECT_TRUE(finished.isEmpty()) << "the offer is still out";
    EXPECT_TRUE(c.isTransferActive());
    const int cancel = c.requestCancel();
    EXPECT_NE(send, cancel);
    EXPECT_TRUE(finished.isEmpty()) << "never reported inside the call";
    presence->offerGate.open();
    EXPECT_TRUE(test::spinUntil([&] { return finished.count() == 2; }, 2000)) << "the awaited state never came";
    QList<int> numbers{finished.at(0).at(0).toInt(), finished.at(1).at(0).toInt()};
    // The two operations end in an order that the test does not fix, so the numbers are sorted.
    // The send was requested first and is expected to have the smaller number.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (QList<int>{send, cancel}));

    // A device that is not listed: nothing is sent, and the end is still reported.
    finished.clear();
    // An id without a listed device starts no send, but the request still has to report its end,
    // or a caller waiting for this number would wait for ever.
    const int unlisted = c.requestSendTo(QStringLiteral("nobody"));
    EXPECT_TRUE(finished.isEmpty());
    test::drainEvents();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.first().first().toInt(), unlisted);
}

TEST_F(ControllerTest, SelectedFolderListsItsFilesInThePickersOrder)
{
    auto &c = make();
    TransferFile f = folder(QStringLiteral("photos"), 2);
    f.directories = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // By name this path would sort after "f1.txt", yet it has to stay first, which shows that the
    // list keeps the picker's order.
    f.files[0].relativePath = QStringLiteral("z/last.txt");
    // Above 2,147,483,647, the largest signed 32-bit value, so the size would come out wrong if it
    // were narrowed on its way into the map.
    f.files[1].sizeBytes = 4'000'000'000;
    select(f);
    // Read through Qt's property system by name, which also checks that the property is registered
    // and carries a SendSourceValue, not only that the getter works.
    const auto value = c.property("selectedSource").value<SendSourceValue>();
    EXPECT_TRUE(value.present);
    EXPECT_TRUE(value.isFolder);
    EXPECT_EQ(value.fileCount, 2);
    EXPECT_EQ(value.directoryCount, 3);
    const QVariantList &files = value.files;
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].toMap().value(QStringLiteral("relativePath")).toString(), QStringLiteral("z/last.txt"));
    EXPECT_EQ(files[1].toMap().value(QStringLiteral("sizeBytes")).toLongLong(), 4'000'000'000);
}

TEST_F(ControllerTest, DeviceNameDialogRulesComeFromTheNameRules)
{
    auto &c = make();
    const l10n::AppLocalizations &texts = l10n::appL10n();
    // An empty result means the name is accepted. Outer spaces do not count, so "  Desk  " passes,
    // whereas a name of spaces alone is left empty and is refused.
    EXPECT_EQ(c.deviceAliasError(QStringLiteral("  Desk  ")), QString());
    EXPECT_EQ(c.deviceAliasError(QStringLiteral("   ")), texts.peerTransferDeviceNameEmpty());
    EXPECT_EQ(c.deviceAliasError(QStringLiteral("a\nb")), texts.peerTransferDeviceNameMultiline());
    // The limit counts UTF-8 bytes, not characters. This character takes 3 bytes, so 26 of them
    // make 78 and pass, while 27 make 81 and are too long.
    EXPECT_EQ(c.deviceAliasError(QString(26, QChar(0x4E2D))), QString()) << "78 UTF-8 bytes";
    EXPECT_EQ(c.deviceAliasError(QString(27, QChar(0x4E2D))), texts.peerTransferDeviceNameTooLong()) << "81 bytes";
}
