// The device-transfer controller destroyed at each wait of each of its operations: picking a
// file or a folder, clearing the selection, sending (packing, waiting for the device, the
// resumable task, the history row, the offer, the cleanup after a failed offer), cancelling,
// Send Again, closing, the receive switch and the device name. Every dependency waits at a gate;
// the controller goes away while the operation waits at its step, the gates open, and nothing
// may crash or touch the freed controller (the address sanitizer sees it), every operation's
// task ends, and what the operation took (a picked source, an archive, a resumable task) is
// still given up.
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"

#include "peer_transfer_gated_fakes.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace wendro;
using namespace wendro::peer_transfer;
using test::await;
using test::runEventsFor;
using test::spinUntil;

namespace {

const QString kTask = QStringLiteral("0123456789abcdef0123456789abcdef");

TransferFile fileNamed(const QString &token)
{
    TransferFile f;
    f.displayName = token + QStringLiteral(".bin");
    f.sourceToken = token;
    f.sizeBytes = 100;
    f.mediaType = QStringLiteral("application/octet-stream");
    return f;
}

// Packed before it is offered.
TransferFile largeFolder(const QString &token)
{
    TransferFile f;
    f.displayName = token;
    f.sourceToken = token;
    f.kind = TransferSourceKind::folder;
    for (int i = 0; i <= SendContentChoice::kDirectSendFileLimit; ++i)
        f.files.append(TransferFolderFile{QStringLiteral("f%1.txt").arg(i), 10, 0, QStringLiteral("text/plain")});
    f.sizeBytes = 10LL * f.files.size();
    return f;
}

ResumableTransferTask resumedTask()
{
    ResumableTransferTask task;
    task.transferId = QStringLiteral("fedcba9876543210fedcba9876543210");
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = QStringLiteral("p");
    task.peerDisplayName = QStringLiteral("Pat");
    task.fileName = QStringLiteral("big.bin");
    task.sizeBytes = 1000;
    task.fileCount = 1;
    return task;
}

struct Fixture {
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    std::shared_ptr<test::GatedPresence> presence = std::make_shared<test::GatedPresence>();
    std::shared_ptr<test::GatedLifecycle> lifecycle = std::make_shared<test::GatedLifecycle>();
    std::shared_ptr<test::GatedSessions> sessions = std::make_shared<test::GatedSessions>();
    std::shared_ptr<test::FakeArchiver> archiver = std::make_shared<test::FakeArchiver>();
    std::shared_ptr<test::GatedHistory> history = std::make_shared<test::GatedHistory>();
    std::shared_ptr<test::GatedResumable> resumable = std::make_shared<test::GatedResumable>();
    std::shared_ptr<test::FakeGroups> groups = std::make_shared<test::FakeGroups>();
    std::shared_ptr<core::AppLifecycleSource> appLifecycle = std::make_shared<core::AppLifecycleSource>();
    std::shared_ptr<test::GatedClock> clock = std::make_shared<test::GatedClock>();
    std::unique_ptr<PeerTransferController> controller;
    // The operations the case started and awaits the end of; the last one is the case's own,
    // waiting at its step.
    std::vector<QCoro::Task<void>> pending;

    // Made and started, with one ready device listed. `browsesItself`: the page browses on its
    // own (the lifecycle does not receive), so that close stops the browsing it started.
    void make(bool browsesItself = false)
    {
        lifecycle->supported = !browsesItself;
        PeerTransferController::Dependencies deps;
        deps.filePicker = picker;
        deps.presenceRepository = presence;
        deps.presenceLifecycle = lifecycle;
        deps.sessionRepository = sessions;
        deps.folderArchiveRepository = archiver;
        deps.historyTracker = history;
        deps.resumableCoordinator = resumable;
        deps.deviceGroupRepository = groups;
        deps.appLifecycle = appLifecycle;
        deps.clock = clock;
        controller = std::make_unique<PeerTransferController>(std::move(deps));
        controller->onStart();
        test::drainEvents();
        presence->peers.push({test::nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat"))});
    }
    NearbyPeer readyPeer() const { return test::nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat")); }

    void select(const TransferFile &file)
    {
        picker->next = file;
        await(controller->pickFile());
        picker->next.reset();
        ASSERT_TRUE(controller->selectedSource());
    }
    void send() { pending.push_back(controller->sendTo(readyPeer())); }
    // A file's send waiting for the receiver to take its offer.
    void offering()
    {
        make();
        select(fileNamed(QStringLiteral("t1")));
        presence->offerGate.close();
        send();
        ASSERT_TRUE(presence->offerPending);
    }
    // A file's send whose offer the receiver took.
    void inSession()
    {
        offering();
        presence->offerGate.open();
        ASSERT_TRUE(controller->isTransferActive());
        ASSERT_FALSE(presence->offerPending);
    }
    // A large folder's send that waits for its device, listed busy since the tap.
    void waitingForTheDevice()
    {
        make();
        select(largeFolder(QStringLiteral("big")));
        presence->peers.push({test::nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat"), PeerAvailability::busy)});
        send();
    }

    // A withdrawal goes through before the receiver's answer, as it does when it is asked first.
    void openAll()
    {
        for (test::Gate *gate : {&presence->cancellingOffer, &picker->gate, &sessions->releaseGate, &sessions->cancelling,
                                 &presence->offerGate,
                                 &presence->quickTextGate, &presence->browsing, &presence->stoppingBrowsing,
                                 &lifecycle->switching, &lifecycle->naming, &archiver->gate,
                                 &history->gate, &history->discarding, &resumable->gate, &resumable->abandoning,
                                 &groups->groupGate, &groups->memberGate, &clock->pausing})
            gate->open();
    }
};

struct DestroyedCase {
    const char *name;
    // Starts the operation and returns once it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
    // The source tokens released and the resumable tasks abandoned, all told, once the gates
    // opened.
    QStringList released;
    QStringList abandoned;
};

class DestroyedAtEachWait : public testing::TestWithParam<DestroyedCase> {};

TEST_P(DestroyedAtEachWait, NothingCrashesEveryOperationEndsAndWhatItTookIsGivenUp)
{
    const DestroyedCase &c = GetParam();
    Fixture f;
    c.reach(f);
    if (testing::Test::HasFatalFailure())
        return;
    if (!f.pending.empty())
        ASSERT_FALSE(f.pending.back().isReady()) << "the operation waits at its step";

    f.controller.reset();
    f.openAll();
    runEventsFor(50);
    for (const QCoro::Task<void> &task : f.pending)
        EXPECT_TRUE(spinUntil([&] { return task.isReady(); })) << "an operation never ended";
    EXPECT_EQ(f.sessions->released, c.released);
    EXPECT_EQ(f.resumable->abandoned, c.abandoned);
}

const DestroyedCase kCases[] = {
    // ---- Content
    // The source a dialog gives after the controller went away is released.
    {"PickFileAtTheDialog",
     [](Fixture &f) {
         f.make();
         f.picker->gate.close();
         f.picker->next = fileNamed(QStringLiteral("late"));
         f.pending.push_back(f.controller->pickFile());
     },
     {QStringLiteral("late")},
     {}},
    {"PickFolderAtTheDialog",
     [](Fixture &f) {
         f.make();
         f.picker->gate.close();
         f.picker->next = largeFolder(QStringLiteral("late"));
         f.pending.push_back(f.controller->pickFolder());
     },
     {QStringLiteral("late")},
     {}},
    {"PickAtReleasingThePrevious",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.sessions->releaseGate.close();
         f.picker->next = fileNamed(QStringLiteral("t2"));
         f.pending.push_back(f.controller->pickFile());
         ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
     },
     {QStringLiteral("t1")},
     {}},
    {"ClearAtTheRelease",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.sessions->releaseGate.close();
         f.pending.push_back(f.controller->clearSelectedSource());
         ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
     },
     {QStringLiteral("t1")},
     {}},

    // ---- Sending
    // The archive finished after the controller went away is released; the folder stays the
    // selection's.
    {"SendAtPacking",
     [](Fixture &f) {
         f.make();
         f.select(largeFolder(QStringLiteral("big")));
         f.archiver->honoursCancel = false;
         f.archiver->gate.close();
         f.send();
         ASSERT_EQ(f.archiver->builds, 1);
     },
     {QStringLiteral("archive-token-1")},
     {}},
    // The folder's own token went when its archive became the selection.
    {"SendAtBrowsingForTheDevice",
     [](Fixture &f) {
         f.presence->browsing.close();
         f.waitingForTheDevice();
         ASSERT_EQ(f.presence->browseCalls, 1);
     },
     {QStringLiteral("big")},
     {}},
    {"SendAtWaitingForTheDevice",
     [](Fixture &f) {
         f.clock->pausing.close();
         f.waitingForTheDevice();
         ASSERT_EQ(f.clock->pauseCalls, 1);
     },
     {QStringLiteral("big")},
     {}},
    // The task the coordinator makes after the controller went away is abandoned.
    {"SendAtTheResumableTask",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.resumable->gate.close();
         f.send();
         ASSERT_EQ(f.resumable->begins, 1);
     },
     {},
     {kTask}},
    {"SendAtTheHistoryRow",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.history->gate.close();
         f.send();
         ASSERT_EQ(f.history->calls, QStringList{QStringLiteral("begin:") + kTask});
     },
     {},
     {kTask}},
    // An offer taken after the controller went away is the transfer's, with its token and task.
    {"SendAtTheOfferTaken", [](Fixture &f) { f.offering(); }, {}, {}},
    // One that fails is cleaned up as a failed start: its task is abandoned.
    {"SendAtTheOfferFailing",
     [](Fixture &f) {
         f.offering();
         f.presence->offerError = std::make_exception_ptr(test::platformError(QStringLiteral("io")));
     },
     {},
     {kTask}},
    // The cleanup after a declined offer: its row is discarded, then its task abandoned.
    {"SendAtDiscardingADeclinedOffersRow",
     [](Fixture &f) {
         f.offering();
         f.history->discarding.close();
         f.presence->offerError =
             std::make_exception_ptr(test::platformError(QStringLiteral("declined"), false, false, true));
         f.presence->offerGate.open();
         ASSERT_EQ(f.history->discardCalls, 1);
     },
     {},
     {kTask}},
    {"SendAtAbandoningAFailedOffersTask",
     [](Fixture &f) {
         f.offering();
         f.resumable->abandoning.close();
         f.presence->offerError = std::make_exception_ptr(test::platformError(QStringLiteral("io")));
         f.presence->offerGate.open();
         ASSERT_EQ(f.resumable->abandonCalls, 1);
     },
     {},
     {kTask}},

    // ---- Cancelling
    {"CancelWhilePackingAtTheSendsEnd",
     [](Fixture &f) {
         f.make();
         f.select(largeFolder(QStringLiteral("big")));
         f.archiver->gate.close();
         f.send();
         ASSERT_TRUE(f.controller->preparingArchive());
         f.pending.push_back(f.controller->cancel());
     },
     {},
     {}},
    {"CancelAtWithdrawingTheOffer",
     [](Fixture &f) {
         f.offering();
         f.presence->cancellingOffer.close();
         f.pending.push_back(f.controller->cancel());
         ASSERT_EQ(f.presence->cancelOfferCalls, 1);
     },
     {},
     {kTask}},
    // The withdrawn offer's send is still cleaning up when the controller goes.
    {"CancelAtTheWithdrawnSendsEnd",
     [](Fixture &f) {
         f.offering();
         f.resumable->abandoning.close();
         // The send's own failure handling runs while the cancel is still current for it, as when
         // the engine's answer comes first.
         f.presence->offerError = std::make_exception_ptr(test::platformError(QStringLiteral("io")));
         f.presence->offerGate.open();
         ASSERT_EQ(f.resumable->abandonCalls, 1);
         f.pending.push_back(f.controller->cancel());
     },
     {},
     {kTask}},
    // The withdrawn offer's task is the cancel's to give up.
    {"CancelAtReleasingTheUnofferedSource",
     [](Fixture &f) {
         f.offering();
         f.sessions->releaseGate.close();
         f.pending.push_back(f.controller->cancel());
         ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
     },
     {QStringLiteral("t1")},
     {kTask}},
    {"CancelAtTheEnginesCancel",
     [](Fixture &f) {
         f.inSession();
         f.sessions->cancelling.close();
         f.pending.push_back(f.controller->cancel());
         ASSERT_EQ(f.sessions->cancelCalls, 1);
     },
     {},
     {}},
    {"CancelAtAbandoningTheTask",
     [](Fixture &f) {
         f.inSession();
         f.resumable->abandoning.close();
         f.pending.push_back(f.controller->cancel());
         ASSERT_EQ(f.resumable->abandonCalls, 1);
     },
     {},
     {kTask}},
    {"CancelAtWithdrawingAResumedOffer",
     [](Fixture &f) {
         f.make();
         f.controller->resumedSendStarting(resumedTask(), f.readyPeer());
         ASSERT_TRUE(f.controller->isTransferActive());
         f.presence->cancellingOffer.close();
         f.pending.push_back(f.controller->cancel());
         ASSERT_EQ(f.presence->cancelOfferCalls, 1);
     },
     {},
     {}},
    // The view's request: its end is not reported to a controller that is gone.
    {"RequestedCancelAtWithdrawingTheOffer",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.presence->offerGate.close();
         f.presence->cancellingOffer.close();
         f.controller->requestSendTo(QStringLiteral("p"));
         ASSERT_TRUE(f.presence->offerPending);
         f.controller->requestCancel();
         ASSERT_EQ(f.presence->cancelOfferCalls, 1);
     },
     {},
     {kTask}},

    // ---- Send Again
    {"RetryAtItsOffer",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.presence->offerError = std::make_exception_ptr(test::platformError(QStringLiteral("io"), true));
         await(f.controller->sendTo(f.readyPeer()));
         ASSERT_TRUE(f.controller->canRetry());
         f.presence->offerGate.close();
         f.pending.push_back(f.controller->retry());
         ASSERT_TRUE(f.presence->offerPending);
     },
     {},
     {}},

    // ---- Closing
    {"CloseAtWithdrawingTheOffer",
     [](Fixture &f) {
         f.offering();
         f.presence->cancellingOffer.close();
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.presence->cancelOfferCalls, 1);
     },
     {},
     {kTask}},
    {"CloseAtTheSendsEnd",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.history->gate.close();
         f.send();
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.presence->cancelOfferCalls, 1);
     },
     {},
     {kTask}},
    {"CloseAtAbandoningTheTask",
     [](Fixture &f) {
         f.offering();
         f.resumable->abandoning.close();
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.resumable->abandonCalls, 1);
     },
     {},
     {kTask}},
    {"CloseAtACancelsEnd",
     [](Fixture &f) {
         f.inSession();
         f.sessions->cancelling.close();
         f.pending.push_back(f.controller->cancel());
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.sessions->cancelCalls, 1);
     },
     {},
     {}},
    {"CloseAtACancelReleasingTheSource",
     [](Fixture &f) {
         f.offering();
         f.sessions->releaseGate.close();
         f.pending.push_back(f.controller->cancel());
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
     },
     {QStringLiteral("t1")},
     {kTask}},
    {"CloseAtReleasingTheSelection",
     [](Fixture &f) {
         f.make();
         f.select(fileNamed(QStringLiteral("t1")));
         f.sessions->releaseGate.close();
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
     },
     {QStringLiteral("t1")},
     {}},
    {"CloseAtStoppingTheBrowsing",
     [](Fixture &f) {
         f.make(true);
         f.presence->stoppingBrowsing.close();
         f.pending.push_back(f.controller->close());
         ASSERT_EQ(f.presence->stopBrowseCalls, 1);
     },
     {},
     {}},
    // Close waits for the request still running.
    {"CloseAtTheTasksStillRunning",
     [](Fixture &f) {
         f.make();
         f.lifecycle->switching.close();
         f.controller->requestSetReceiveEnabled(false);
         ASSERT_EQ(f.lifecycle->switchCalls, 1);
         f.pending.push_back(f.controller->close());
     },
     {},
     {}},

    // ---- Receive switch and device name
    {"SetReceiveEnabledAtTheSwitch",
     [](Fixture &f) {
         f.make();
         f.lifecycle->switching.close();
         f.pending.push_back(f.controller->setReceiveEnabled(false));
         ASSERT_EQ(f.lifecycle->switchCalls, 1);
     },
     {},
     {}},
    {"SetReceiveEnabledAtRefreshingTheBrowsing",
     [](Fixture &f) {
         f.make();
         f.presence->stoppingBrowsing.close();
         f.pending.push_back(f.controller->setReceiveEnabled(true));
         ASSERT_EQ(f.presence->stopBrowseCalls, 1);
     },
     {},
     {}},
    {"UpdateDeviceAliasAtTheSave",
     [](Fixture &f) {
         f.make();
         f.lifecycle->naming.close();
         f.pending.push_back(f.controller->updateDeviceAlias(QStringLiteral("Desk")));
         ASSERT_EQ(f.lifecycle->aliasUpdateCalls, 1);
     },
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, DestroyedAtEachWait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DestroyedCase> &info) { return std::string(info.param.name); });

// Not destroyed: a close that comes while a cancel withdraws the offer completes after the
// cancel, which still gives up the task and the row the withdrawn send began.
TEST(PeerTransferControllerClose, WaitsForACancelUnderWayThatStillGivesUpWhatTheSendBegan)
{
    Fixture f;
    f.offering();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    f.sessions->releaseGate.close();
    QCoro::Task<void> cancelling = f.controller->cancel();
    ASSERT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")});
    QCoro::Task<void> closing = f.controller->close();
    EXPECT_FALSE(closing.isReady()) << "close waits for the cancel";

    f.sessions->releaseGate.open();
    await(std::move(cancelling));
    await(std::move(closing));
    EXPECT_EQ(f.sessions->released, QStringList{QStringLiteral("t1")}) << "released once, by the cancel";
    EXPECT_EQ(f.resumable->abandoned, QStringList{kTask});
    ASSERT_FALSE(f.history->calls.isEmpty());
    EXPECT_EQ(f.history->calls.last(), QStringLiteral("finish:history-t1.bin:cancelled"));
    EXPECT_TRUE(f.controller->isClosed());
}

} // namespace
