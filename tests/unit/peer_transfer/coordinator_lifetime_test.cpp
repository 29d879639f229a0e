// The device-transfer coordinators destroyed at each wait of their operations: the incoming-offer
// coordinator (an offer arriving, the acceptance at the folder pick, the history write and the
// engine's accept, a decline, a changed folder, expiry, a resumed offer, dispose), the
// resumable-task coordinator (beginning a send, abandoning, the prompt, a resumed send's
// restore, history write and offer, a completed transfer, pruning, dispose), the shared-file
// coordinator (taking a file, giving back a replaced one, dispose), the incoming-offer presenter
// (the dialog and the attention request) and the dialog's state (its actions and the snapshot
// stream). Every dependency waits at a gate; the object goes away while the operation waits,
// the gates open, and nothing may crash or touch the freed object (the address sanitizer sees
// it), every operation the test holds ends, and what was taken is still given back.
#include "modules/peer_transfer/controllers/incoming_transfer_dialog_state.h"
#include "modules/peer_transfer/services/dialog_incoming_transfer_presenter.h"
#include "modules/peer_transfer/services/incoming_transfer_coordinator.h"
#include "modules/peer_transfer/services/resumable/stored_resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"

#include "core/preferences_store.h"
#include "incoming_fakes.h"
#include "resumable_fakes.h"
#include "support/async_test.h"
#include "support/preferences_test.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace wendro;
using namespace wendro::peer_transfer;
using namespace std::chrono_literals;
using test::await;
using test::Gate;
using test::runEventsFor;
using test::spinUntil;

namespace {

// Both are built from hex digits; the task id has 32 of them, like the transfer id that
// FakeResumable hands out.
const QString kDevice = QString(64, QLatin1Char('d'));
const QString kTaskId = QString(32, QLatin1Char('c'));

// A shared-file inbox whose take and release wait at gates.
class GatedInbox : public SharedFileInbox {
public:
    QCoro::Task<std::optional<TransferFile>> takeSharedFile() override
    {
        // Counted before the gate, so a case can tell that the take has begun. The queue is looked
        // at only after the gate.
        ++takes;
        co_await takeGate.pass();
        if (queue.isEmpty())
            co_return std::nullopt;
        co_return queue.takeFirst();
    }
    void dispose() override { disposed = true; }

    QList<TransferFile> queue;
    Gate takeGate;
    int takes = 0;
    bool disposed = false;
};

// The token also makes the name: "s1" becomes "s1.jpg". The ten bytes matter to the case that
// reports a completed transfer with the same count.
TransferFile sharedFile(const QString &token)
{
    TransferFile file;
    file.displayName = token + QStringLiteral(".jpg");
    file.sourceToken = token;
    file.sizeBytes = 10;
    return file;
}

// Carries the same device id as the tasks from storeOutgoing(), which ties a stored task to this
// peer when it appears.
NearbyPeer deskPeer()
{
    NearbyPeer peer;
    peer.deviceId = kDevice;
    peer.displayName = QStringLiteral("Desk");
    peer.revision = "r1";
    peer.availability = PeerAvailability::ready;
    return peer;
}

// Ends when the task ends, however it ends.
template<typename T>
QCoro::Task<void> ended(QCoro::Task<T> task)
{
    // The task is a by-value parameter and so lives in this coroutine's frame while it is awaited.
    // Results and errors are both dropped, because the held operations are checked only for
    // ending; what they did is read from the fakes.
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Holds the services apart from the objects under test. The fixture keeps its own shared pointers
// to the fakes, so they outlive the coordinators and a case can read their logs after the
// destruction. Several callbacks capture the fixture itself, so it must stay in place until the
// operations have ended.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<core::PreferencesStore> prefs;
    // The clock given to both coordinators. It stands still unless a case assigns it, so expiry
    // computed from it does not depend on how long a test runs.
    QDateTime now = QDateTime::currentDateTimeUtc();

    // The incoming-offer coordinator's services.
    std::shared_ptr<test::FakeOfferPresence> presence = std::make_shared<test::FakeOfferPresence>();
    std::shared_ptr<test::FakeDestinationHost> host = std::make_shared<test::FakeDestinationHost>();
    std::shared_ptr<test::FakeIncomingPresenter> presenter = std::make_shared<test::FakeIncomingPresenter>();
    // Shared by the incoming coordinator, the resumable one and the dialog's presentation: a
    // snapshot pushed here reaches whichever of them has subscribed.
    std::shared_ptr<test::FakeSessions> sessions = std::make_shared<test::FakeSessions>();
    std::shared_ptr<test::FakeIncomingHistory> history = std::make_shared<test::FakeIncomingHistory>();
    std::shared_ptr<test::FakeResumableTasks> tasks = std::make_shared<test::FakeResumableTasks>();
    std::shared_ptr<PeerTrustStore> trust;
    std::unique_ptr<IncomingTransferCoordinator> incoming;

    // The resumable-task coordinator's.
    std::shared_ptr<ResumableTransferStore> store;
    std::shared_ptr<test::FakePresence> devices = std::make_shared<test::FakePresence>();
    std::shared_ptr<test::FakeResumePlatform> platform = std::make_shared<test::FakeResumePlatform>();
    std::shared_ptr<test::FakeResumePresenter> prompt = std::make_shared<test::FakeResumePresenter>();
    std::shared_ptr<test::FakeResumedHistory> resumedHistory = std::make_shared<test::FakeResumedHistory>();
    std::unique_ptr<StoredResumableTransferCoordinator> resumable;

    // The shared-file coordinator's.
    std::shared_ptr<GatedInbox> inbox = std::make_shared<GatedInbox>();
    QStringList sharedReleased;
    Gate sharedReleaseGate;
    std::unique_ptr<SharedFileCoordinator> shared;

    // The presenter's and the dialog state's.
    std::shared_ptr<test::FakeDialogHost> dialogs = std::make_shared<test::FakeDialogHost>();
    std::unique_ptr<DialogIncomingTransferPresenter> dialogPresenter;
    std::unique_ptr<IncomingTransferDialogState> dialogState;
    Gate actionGate;
    QStringList actionsEnded;

    // Operations the test holds; each must end once the gates open.
    std::vector<QCoro::Task<void>> pending;

    Fixture()
    {
        prefs = await(core::PreferencesStore::load(dir.filePath(QStringLiteral("prefs.json"))));
        // The callback answers true without waiting, so the trust store adds no further wait to
        // the steps under test. It shares the preferences with the task store.
        trust = std::make_shared<PeerTrustStore>(prefs, [](QString, QByteArray) -> QCoro::Task<bool> { co_return true; });
        store = std::make_shared<ResumableTransferStore>(prefs);
    }

    // Wraps tasks of different result types into one list. An operation that is held must still be
    // waiting when the case's reach step returns, or the test fails before it destroys anything.
    template<typename T>
    void hold(QCoro::Task<T> task)
    {
        pending.push_back(ended(std::move(task)));
    }

    // Builds the coordinator and starts it. Gates and answers that the first offer is to meet must
    // be set before this, or before present(), which calls it.
    void makeIncoming()
    {
        IncomingTransferCoordinator::Dependencies deps;
        deps.presence = presence;
        // The real repository runs over the fake host, so loading, picking and releasing a folder
        // end up in the host's log and at its gates.
        deps.destinations =
            std::make_shared<DefaultDestinationRepository>(host, std::make_shared<PassThroughForegroundOperationGuard>());
        deps.trustStore = trust;
        deps.presenter = presenter;
        deps.sessions = sessions;
        deps.history = history;
        deps.resumableTasks = tasks;
        deps.clock = [this] { return now; };
        // Bounds how long dispose() waits for running work, which keeps a held acceptance from
        // stretching the test.
        deps.disposeWaitLimit = 300ms;
        incoming = std::make_unique<IncomingTransferCoordinator>(std::move(deps));
        incoming->start();
    }
    IncomingTransferOffer offer(const QString &id, qint64 expiresInMs = 60'000)
    {
        // The expiry counts from the fixture's clock, so a case that moves the clock forward comes
        // nearer to it by just that much.
        return test::incomingOffer(id, now.addMSecs(expiresInMs));
    }
    // An offer shown with the saved default folder, "default-1".
    void present(const QString &id = QStringLiteral("a"), qint64 expiresInMs = 60'000)
    {
        makeIncoming();
        presence->offers.push({offer(id, expiresInMs)});
        // Returning from here means the offer has reached the presenter. A failed assertion leaves
        // only this function, which is why the test body asks for fatal failures after the reach
        // step.
        ASSERT_TRUE(spinUntil([&] { return presenter->shown.size() == 1; }));
    }
    // Needs an offer that was shown before; taking the last entry of an empty list is not allowed.
    std::shared_ptr<IncomingTransferPresentation> presented() const { return presenter->shown.last(); }

    void makeResumable()
    {
        resumable = std::make_unique<StoredResumableTransferCoordinator>(store, platform, devices, sessions, prompt,
                                                                         resumedHistory, nullptr, [this] { return now; });
    }
    void startResumable()
    {
        makeResumable();
        resumable->start();
        // Writes caused by the start are finished here, so that a later check does not mix them
        // with those of the operation under test.
        test::settleWrites(*prefs);
    }
    // Stores a task as an earlier run would have left it: created an hour ago, last touched a
    // minute ago. Without an expiry it has six days left and survives the start; with one in the
    // past it is pruned there.
    ResumableTransferTask storeOutgoing(const QString &id = kTaskId, QDateTime expiresAt = {})
    {
        ResumableTransferTask task;
        task.transferId = id;
        task.direction = ResumableTransferDirection::outgoing;
        task.peerDeviceId = kDevice;
        task.peerDisplayName = QStringLiteral("Desk");
        task.fileName = QStringLiteral("movie.mkv");
        task.sizeBytes = 1000;
        task.fileCount = 1;
        task.createdAt = now.addSecs(-3600);
        task.updatedAt = now.addSecs(-60);
        task.expiresAt = expiresAt.isValid() ? expiresAt : now.addDays(6);
        // The put is awaited, so a coordinator started afterwards finds the task in the store.
        await(store->put(task));
        // What the platform returns when the source is restored. Name and size match the task, and
        // the token "restored" lets the cases recognise this file when it is released.
        platform->restored = TransferFile();
        platform->restored.displayName = task.fileName;
        platform->restored.sourceToken = QStringLiteral("restored");
        platform->restored.sizeBytes = task.sizeBytes;
        return task;
    }
    // The stored task is offered again: the prompt waits at its gate, or answers `decision`.
    void promptFor(std::optional<ResumableTransferDecision> decision)
    {
        // Task and answer must be in place before the coordinator starts, and the peer is pushed
        // after it, since the peer's arrival is what brings up the prompt. A case that stops at a
        // later step has to close that gate before calling this, because a preset decision is
        // acted on at once.
        storeOutgoing();
        if (decision)
            prompt->decisions = {*decision};
        else
            prompt->gate.close();
        startResumable();
        devices->peers.push({deskPeer()});
        ASSERT_TRUE(spinUntil([&] { return prompt->shown.size() == 1; }));
    }

    void makeShared()
    {
        shared = std::make_unique<SharedFileCoordinator>(
            inbox,
            [this](TransferFile file) -> QCoro::Task<void> {
                // Noted before the gate, so a case can see that a release has begun while it is
                // held.
                sharedReleased.append(file.sourceToken);
                co_await sharedReleaseGate.pass();
            },
            true);
        // The first take begins inside this call, so the queue and the gates have to be set
        // beforehand.
        shared->start();
    }

    // Builds a presentation whose four actions wait at one gate and then log their name. A logged
    // name therefore proves that the action ran to its end and did not merely start.
    std::shared_ptr<IncomingTransferPresentation> gatedPresentation(bool resumed = false)
    {
        auto presentation = std::make_shared<IncomingTransferPresentation>();
        presentation->offer = offer(QStringLiteral("a"));
        presentation->resumed = resumed;
        // The actions point at fixture members and not at the dialog state. The pointers
        // themselves live in the closures, though, so whoever awaits an action has to keep the
        // presentation alive until it ends.
        Gate *gate = &actionGate;
        QStringList *log = &actionsEnded;
        presentation->accept = [gate, log]() -> QCoro::Task<IncomingAcceptanceResult> {
            co_await gate->pass();
            log->append(QStringLiteral("accept"));
            co_return IncomingAcceptanceResult::accepted;
        };
        presentation->reject = [gate, log]() -> QCoro::Task<void> {
            co_await gate->pass();
            log->append(QStringLiteral("reject"));
        };
        presentation->changeLocation = [gate, log]() -> QCoro::Task<std::optional<ReceiveDestination>> {
            co_await gate->pass();
            log->append(QStringLiteral("changeLocation"));
            co_return ReceiveDestination{QStringLiteral("Other"), QStringLiteral("other")};
        };
        presentation->cancelTransfer = [gate, log]() -> QCoro::Task<void> {
            co_await gate->pass();
            log->append(QStringLiteral("cancel"));
        };
        // Subscribed while the presentation is being built, so snapshots pushed by the case
        // afterwards reach the dialog state through it.
        presentation->snapshots = std::make_shared<core::Subscription<TransferSnapshot>>(sessions->watch());
        return presentation;
    }

    // Resets only the objects under test; those a case did not create are null, and resetting them
    // does nothing.
    void destroyAll()
    {
        incoming.reset();
        resumable.reset();
        shared.reset();
        dialogPresenter.reset();
        dialogState.reset();
    }
    void openAll()
    {
        // Has to name each gate that a case closes. One left out would keep its operation waiting,
        // and the test would report that it never ended.
        for (Gate *gate : {&presence->acceptGate, &presence->rejectGate, &devices->offerGate, &host->pickerGate,
                           &host->loadGate, &host->releaseGate, &host->attentionGate, &history->beginGate,
                           &platform->discardGate, &platform->retainGate, &platform->restoreGate, &prompt->gate,
                           &resumedHistory->beginGate, &sessions->releaseGate, &inbox->takeGate, &sharedReleaseGate,
                           &actionGate})
            gate->open();
    }
};

struct LifetimeCase {
    const char *name;
    // Starts the operation and waits until it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
    // What must hold once the gates opened: what was taken is given back, or kept as today.
    std::function<void(Fixture &)> check;
};

class DestroyedWhileWaiting : public testing::TestWithParam<LifetimeCase> {};

TEST_P(DestroyedWhileWaiting, NothingCrashesEveryOperationEndsAndWhatWasTakenIsGivenBack)
{
    const LifetimeCase &c = GetParam();
    Fixture f;
    c.reach(f);
    // Without this, a case that never reached its step would go on and report misleading failures
    // from the later checks.
    if (testing::Test::HasFatalFailure())
        return;
    // A task that is already finished would mean the object is destroyed after the operation and
    // not during it, and the case would prove nothing.
    for (const QCoro::Task<void> &task : f.pending)
        ASSERT_FALSE(task.isReady()) << "the operation waits at its step";

    // The destruction comes before the gates open, so the operations wake up to find their object
    // gone.
    f.destroyAll();
    f.openAll();
    // The presenter's show waits for the dialog and not for a gate, so it needs its own push to
    // end.
    f.dialogs->closeDialog();
    // Work that the case does not hold, such as an arriving offer, has no task to wait for; the
    // event loop gets time to finish it here.
    runEventsFor(50);
    // The checks read the task store, so its writes have to be done first.
    test::settleWrites(*f.prefs);
    // Here the loop spins until each task ends, since some may need further rounds of events. A
    // failed expectation does not stop the others from being checked.
    for (const QCoro::Task<void> &task : f.pending)
        EXPECT_TRUE(spinUntil([&] { return task.isReady(); })) << "the operation never ended";
    if (c.check)
        c.check(f);
}

const LifetimeCase kCases[] = {
    // ---- the incoming-offer coordinator -------------------------------------------------------
    {"OfferArrivingAtTheDefaultFolder",
     [](Fixture &f) {
         // Closed before the coordinator starts, so the offer stops while its folder is being
         // loaded and has not yet been shown.
         f.host->loadGate.close();
         f.makeIncoming();
         f.presence->offers.push({f.offer(QStringLiteral("a"))});
         ASSERT_TRUE(spinUntil([&] { return f.host->loads == 1; }));
     },
     [](Fixture &f) {
         // The load finishes after the coordinator is gone. The folder it yields has no owner
         // then, so the operation itself must release it.
         EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")}) << "the loaded folder is given back";
         EXPECT_TRUE(f.presenter->shown.isEmpty());
     }},
    {"PresentedOfferWithNothingRunning", [](Fixture &f) { f.present(); },
     [](Fixture &f) { EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")}); }},
    {"AcceptAtTheFolderPick",
     [](Fixture &f) {
         // Without a default folder the offer is shown with none, which forces the acceptance to
         // open the picker.
         f.host->hasDefault = false;
         f.present();
         f.host->pickAnswers = {ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked")}};
         f.host->pickerGate.close();
         f.hold(f.presented()->accept());
         // Checked without spinning: accept() is expected to run up to the picker within the call.
         ASSERT_TRUE(f.host->pickerOpen);
     },
     [](Fixture &f) {
         EXPECT_EQ(f.host->released, QStringList{QStringLiteral("picked")});
         // The pick came back too late, so the acceptance stops there: nothing reaches the engine
         // and no history row is begun.
         EXPECT_TRUE(f.presence->accepted.isEmpty());
         EXPECT_TRUE(f.history->begun.isEmpty());
     }},
    // Past its start the acceptance hands the offer to the engine, which owns the folder then.
    {"AcceptAtTheHistoryWrite",
     [](Fixture &f) {
         f.present();
         f.history->beginGate.close();
         f.hold(f.presented()->accept());
         // The row is recorded before its gate, which shows that the acceptance has got past the
         // folder and is waiting on the write.
         ASSERT_EQ(f.history->begun, QStringList{QStringLiteral("a")});
     },
     [](Fixture &f) {
         // The entry joins offer id and folder token, so "a>default-1" shows that the acceptance
         // went on with the folder it already had.
         EXPECT_EQ(f.presence->accepted, QStringList{QStringLiteral("a>default-1")});
         EXPECT_TRUE(f.host->released.isEmpty());
         EXPECT_TRUE(f.tasks->calls.contains(QStringLiteral("begin:") + test::validTransferId()));
     }},
    {"AcceptAtTheEngine",
     [](Fixture &f) {
         f.present();
         f.presence->acceptGate.close();
         f.hold(f.presented()->accept());
         ASSERT_EQ(f.presence->accepted.size(), 1);
     },
     [](Fixture &f) {
         // The engine accepted, so the folder is its own now; a release here would take it away
         // during the transfer.
         EXPECT_TRUE(f.host->released.isEmpty());
         EXPECT_TRUE(f.history->failedIds.isEmpty());
     }},
    // A failing acceptance gives back the folder, ends the history row and the task it began.
    {"AcceptFailingAtTheEngine",
     [](Fixture &f) {
         f.present();
         // The error is set up before the acceptance starts and surfaces only when the gate opens,
         // when the coordinator is already destroyed.
         f.presence->acceptError = std::make_exception_ptr(test::platformError(QStringLiteral("network_error")));
         f.presence->acceptGate.close();
         f.hold(f.presented()->accept());
         ASSERT_EQ(f.presence->accepted.size(), 1);
     },
     [](Fixture &f) {
         EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")});
         EXPECT_EQ(f.history->failedIds, QStringList{QStringLiteral("incoming:a")});
         EXPECT_TRUE(f.tasks->calls.contains(QStringLiteral("abandon:") + test::validTransferId()));
     }},
    {"DeclineAtTheEngine",
     [](Fixture &f) {
         f.present();
         f.presence->rejectGate.close();
         // The decline is waiting for the engine's answer, so the default folder is still held
         // when the coordinator goes away.
         f.hold(f.presented()->reject());
         ASSERT_EQ(f.presence->rejected, QStringList{QStringLiteral("a")});
     },
     [](Fixture &f) { EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")}); }},
    {"ChangeLocationAtThePicker",
     [](Fixture &f) {
         f.present();
         f.host->pickAnswers = {ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked")}};
         f.host->pickerGate.close();
         f.hold(f.presented()->changeLocation());
         ASSERT_TRUE(f.host->pickerOpen);
     },
     [](Fixture &f) {
         // Both folders must come back: the old one that was with the offer and the new one picked
         // too late. The check uses contains because the order of the two does not matter.
         EXPECT_TRUE(f.host->released.contains(QStringLiteral("default-1")));
         EXPECT_TRUE(f.host->released.contains(QStringLiteral("picked")));
     }},
    // The shown offer leaves the list at its expiry; its folder's release waits.
    {"ExpiryAtTheRelease",
     [](Fixture &f) {
         f.present();
         f.host->releaseGate.close();
         // The offer runs for 60'000 ms and the clock moves by 59'500, so half a second is left
         // when the list becomes empty. The check expects this to count as an expiry and not as a
         // withdrawal.
         f.now = f.now.addMSecs(59'500);
         f.presence->offers.push({});
         ASSERT_TRUE(spinUntil([&] { return f.host->released.size() == 1; }));
     },
     [](Fixture &f) {
         EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")});
         EXPECT_EQ(f.history->expiredOffers, QStringList{QStringLiteral("a")});
     }},
    // The expiry timer fired; the release it started outlives the coordinator.
    {"ExpiryTimerAtTheRelease",
     [](Fixture &f) {
         // Closed before the offer is presented: with 20 ms to live, the offer could expire and be
         // released before a later close took effect.
         f.host->releaseGate.close();
         f.present(QStringLiteral("a"), 20);
         ASSERT_TRUE(spinUntil([&] { return f.history->expiredOffers.size() == 1; }));
         ASSERT_EQ(f.host->released, QStringList{QStringLiteral("default-1")});
     },
     [](Fixture &f) { EXPECT_EQ(f.host->released, QStringList{QStringLiteral("default-1")}); }},
    {"ResumedOfferAtTheEngine",
     [](Fixture &f) {
         // The task is already known under this id, so the offer marked as resumed is accepted
         // without anyone calling accept(). That is why this case holds no task and waits for the
         // engine's log instead.
         f.tasks->stored.insert(test::validTransferId());
         f.presence->acceptGate.close();
         f.makeIncoming();
         IncomingTransferOffer resumed = f.offer(QStringLiteral("r"));
         resumed.resumeRequested = true;
         f.presence->offers.push({resumed});
         ASSERT_TRUE(spinUntil([&] { return f.presence->accepted.size() == 1; }));
     },
     [](Fixture &f) {
         // The engine's answer arrives after the destruction and is a success, so neither the
         // folder nor the history row may be treated as failed.
         EXPECT_TRUE(f.host->released.isEmpty()) << "the engine took the folder";
         EXPECT_TRUE(f.history->failedIds.isEmpty());
     }},
    {"DisposeWaitingForAnAcceptance",
     [](Fixture &f) {
         f.present();
         f.presence->acceptGate.close();
         // The acceptance is started first so that dispose() finds it running and waits for it.
         // Both are held, and both have to end after the coordinator is destroyed in the middle of
         // its own dispose.
         f.hold(f.presented()->accept());
         f.hold(f.incoming->dispose());
     },
     [](Fixture &f) { EXPECT_TRUE(f.host->released.isEmpty()); }},

    // ---- the resumable-task coordinator -------------------------------------------------------
    // From the retain on, the task is stored whole, as an interrupted one.
    {"BeginOutgoingAtTheRetain",
     [](Fixture &f) {
         f.startResumable();
         // Closed after the start, so only the retain of the new send can be the call that is
         // counted below.
         f.platform->retainGate.close();
         f.hold(f.resumable->beginOutgoing(sharedFile(QStringLiteral("s")), deskPeer()));
         ASSERT_EQ(f.platform->calls.size(), 1);
     },
     [](Fixture &f) { EXPECT_EQ(f.store->tasks().size(), 1); }},
    {"AbandonAtTheDiscard",
     [](Fixture &f) {
         // The default expiry of six days keeps the start from pruning the task, so the one
         // discard seen later belongs to the abandon.
         f.storeOutgoing();
         f.startResumable();
         f.platform->discardGate.close();
         f.hold(f.resumable->abandon(kTaskId));
         ASSERT_EQ(f.platform->discards().size(), 1);
     },
     [](Fixture &f) { EXPECT_FALSE(f.store->find(kTaskId)) << "the task is given up"; }},
    {"PruneAtTheDiscard",
     [](Fixture &f) {
         // One second past its expiry, the task is pruned by the start itself. The discard gate
         // therefore has to be closed before startResumable().
         f.storeOutgoing(kTaskId, f.now.addSecs(-1));
         f.platform->discardGate.close();
         f.startResumable();
         ASSERT_EQ(f.platform->discards().size(), 1);
     },
     [](Fixture &f) { EXPECT_FALSE(f.store->find(kTaskId)); }},
    {"PromptAtTheDecision", [](Fixture &f) { f.promptFor(std::nullopt); },
     [](Fixture &f) {
         // Opening the gate lets the prompt end with no coordinator left to act on it. The task
         // stays for another time, and the platform is asked neither to restore nor to discard.
         EXPECT_TRUE(f.store->find(kTaskId)) << "an unanswered prompt keeps its task";
         EXPECT_TRUE(f.platform->calls.isEmpty());
     }},
    {"PromptDeletingAtTheDiscard",
     [](Fixture &f) {
         // The delete decision is acted on as soon as the prompt answers, so the gate must be
         // closed before promptFor().
         f.platform->discardGate.close();
         f.promptFor(ResumableTransferDecision::deleteTask);
         ASSERT_TRUE(spinUntil([&] { return f.platform->discards().size() == 1; }));
     },
     [](Fixture &f) { EXPECT_FALSE(f.store->find(kTaskId)); }},
    // A resumed send that meets a coordinator gone away gives back its restored source.
    {"ResumeAtTheRestore",
     [](Fixture &f) {
         f.platform->restoreGate.close();
         f.promptFor(ResumableTransferDecision::continueTransfer);
         // The single platform call is the restore, which has been asked for but has not yet
         // returned its file.
         ASSERT_TRUE(spinUntil([&] { return f.platform->calls.size() == 1; }));
     },
     [](Fixture &f) {
         // The restored file arrives when nobody can send it, so it goes back through the
         // sessions. The task is kept, which leaves the transfer open to being resumed later.
         EXPECT_EQ(f.sessions->released, QStringList{QStringLiteral("restored")});
         EXPECT_TRUE(f.devices->offers.isEmpty());
         EXPECT_TRUE(f.store->find(kTaskId));
     }},
    {"ResumeAtTheHistoryWrite",
     [](Fixture &f) {
         f.resumedHistory->beginGate.close();
         f.promptFor(ResumableTransferDecision::continueTransfer);
         ASSERT_TRUE(spinUntil([&] { return f.resumedHistory->calls.size() == 1; }));
     },
     [](Fixture &f) {
         // Two things were taken by this point, the source and the history row, and both have to
         // be closed off without an offer being sent.
         EXPECT_EQ(f.sessions->released, QStringList{QStringLiteral("restored")});
         EXPECT_EQ(f.resumedHistory->calls.filter(QStringLiteral("finish:")).size(), 1) << "the row is ended";
         EXPECT_TRUE(f.devices->offers.isEmpty());
     }},
    {"ResumeAtTheOffer",
     [](Fixture &f) {
         f.devices->offerGate.close();
         f.promptFor(ResumableTransferDecision::continueTransfer);
         ASSERT_TRUE(spinUntil([&] { return f.devices->offerPending; }));
     },
     [](Fixture &f) {
         // The offer was already with the peer service when the coordinator went away, and it
         // succeeds. Releasing the source now would pull the file from under a running transfer.
         EXPECT_EQ(f.devices->offers.size(), 1);
         EXPECT_TRUE(f.sessions->released.isEmpty()) << "the offer took the source";
     }},
    {"ResumeFailingAtTheOffer",
     [](Fixture &f) {
         f.devices->offerGate.close();
         // The second false says that the token was not consumed, so the source still belongs to
         // the sender and has to be released after the failure.
         f.devices->offerError = std::make_exception_ptr(test::platformError(QStringLiteral("network_error"), false, false));
         f.promptFor(ResumableTransferDecision::continueTransfer);
         ASSERT_TRUE(spinUntil([&] { return f.devices->offerPending; }));
     },
     [](Fixture &f) { EXPECT_EQ(f.sessions->released, QStringList{QStringLiteral("restored")}); }},
    // A transfer that completed while its progress was being written is still discarded.
    {"CompletedTransferAtTheDiscard",
     [](Fixture &f) {
         f.startResumable();
         f.hold(f.resumable->beginOutgoing(sharedFile(QStringLiteral("s")), deskPeer()));
         // The begin has to finish completely before the discard gate closes; this case is about
         // the transfer that follows it.
         ASSERT_TRUE(spinUntil([&] { return f.pending.back().isReady(); }));
         // The finished task is removed, because the test body requires that the held operations
         // are still waiting.
         f.pending.clear();
         test::settleWrites(*f.prefs);
         ASSERT_EQ(f.store->tasks().size(), 1);
         f.platform->discardGate.close();
         TransferSnapshot completed;
         completed.stage = PeerTransferStage::completed;
         // Equal to the size that sharedFile() sets, so the snapshot describes the whole file as
         // sent.
         completed.transferredBytes = 10;
         f.sessions->snapshots.push(completed);
         ASSERT_TRUE(spinUntil([&] { return f.platform->discards().size() == 1; }));
     },
     [](Fixture &f) { EXPECT_TRUE(f.store->tasks().isEmpty()); }},
    {"DisposeWaitingForThePrompt",
     [](Fixture &f) {
         // The prompt stays unanswered behind its gate, so the dispose has something to wait for
         // when the coordinator is destroyed.
         f.promptFor(std::nullopt);
         f.hold(f.resumable->dispose());
     },
     [](Fixture &f) { EXPECT_TRUE(f.store->find(kTaskId)); }},

    // ---- the shared-file coordinator ----------------------------------------------------------
    // A file taken once nobody can claim it any more goes back to the host.
    {"SharedFileAtTheTake",
     [](Fixture &f) {
         f.inbox->queue = {sharedFile(QStringLiteral("s1"))};
         f.inbox->takeGate.close();
         f.makeShared();
         // The take is already counted when makeShared() returns, but it has not yet got the file
         // from the queue.
         ASSERT_EQ(f.inbox->takes, 1);
     },
     [](Fixture &f) { EXPECT_EQ(f.sharedReleased, QStringList{QStringLiteral("s1")}); }},
    {"SharedFileAtReleasingTheReplacedOne",
     [](Fixture &f) {
         // The second file replaces the first before anyone claims it, so the first is being
         // released while the second becomes pending. Destroying the coordinator there leaves two
         // files to give back.
         f.inbox->queue = {sharedFile(QStringLiteral("s1")), sharedFile(QStringLiteral("s2"))};
         f.sharedReleaseGate.close();
         f.makeShared();
         ASSERT_TRUE(spinUntil([&] { return f.sharedReleased.size() == 1; }));
     },
     [](Fixture &f) {
         EXPECT_EQ(f.sharedReleased, (QStringList{QStringLiteral("s1"), QStringLiteral("s2")}))
             << "the pending one goes back too";
     }},
    {"SharedFileDisposeAtTheRelease",
     [](Fixture &f) {
         f.inbox->queue = {sharedFile(QStringLiteral("s1"))};
         f.makeShared();
         ASSERT_TRUE(spinUntil([&] { return f.shared->hasPendingFile(); }));
         // Closed once the file is pending, so the release that waits is the one started by
         // dispose().
         f.sharedReleaseGate.close();
         f.hold(f.shared->dispose());
     },
     [](Fixture &f) {
         EXPECT_EQ(f.sharedReleased, QStringList{QStringLiteral("s1")});
         // The inbox is disposed even though the coordinator was destroyed while its dispose
         // waited for the release.
         EXPECT_TRUE(f.inbox->disposed);
     }},

    // ---- the incoming-offer presenter ---------------------------------------------------------
    // The show waiting for the dialog ends with it, and the attention request is taken back.
    {"PresenterAtTheDialog",
     [](Fixture &f) {
         f.dialogPresenter = std::make_unique<DialogIncomingTransferPresenter>(f.host, f.dialogs);
         auto presentation = std::make_shared<IncomingTransferPresentation>();
         presentation->offer = f.offer(QStringLiteral("a"));
         f.hold(f.dialogPresenter->show(presentation));
         // No gate is closed here: the show waits for the open dialog, which the test body closes
         // after the presenter is gone.
         ASSERT_TRUE(f.dialogs->isDialogOpen());
     },
     [](Fixture &f) { EXPECT_EQ(f.host->attention, (QStringList{QStringLiteral("request"), QStringLiteral("cancel")})); }},
    {"PresenterAtTheAttentionRequest",
     [](Fixture &f) {
         f.host->attentionGate.close();
         f.dialogPresenter = std::make_unique<DialogIncomingTransferPresenter>(f.host, f.dialogs);
         auto presentation = std::make_shared<IncomingTransferPresentation>();
         presentation->offer = f.offer(QStringLiteral("a"));
         f.hold(f.dialogPresenter->show(presentation));
         // The same offer is shown again while the first request is still waiting. The log must
         // hold a single request at this point, and a single cancel at the end.
         f.hold(f.dialogPresenter->show(presentation));
         ASSERT_EQ(f.host->attention, QStringList{QStringLiteral("request")});
     },
     [](Fixture &f) { EXPECT_EQ(f.host->attention, (QStringList{QStringLiteral("request"), QStringLiteral("cancel")})); }},

    // ---- the dialog's state -------------------------------------------------------------------
    {"DialogAccept",
     [](Fixture &f) {
         f.dialogState = std::make_unique<IncomingTransferDialogState>(f.gatedPresentation());
         // The state's action returns no task to hold, so the accepting flag shows that it is
         // under way, and the action log shows later that it ended.
         f.actionGate.close();
         f.dialogState->accept();
         ASSERT_TRUE(f.dialogState->accepting());
     },
     [](Fixture &f) { EXPECT_EQ(f.actionsEnded, QStringList{QStringLiteral("accept")}); }},
    {"DialogReject",
     [](Fixture &f) {
         f.dialogState = std::make_unique<IncomingTransferDialogState>(f.gatedPresentation());
         f.actionGate.close();
         f.dialogState->reject();
         ASSERT_TRUE(f.dialogState->rejecting());
     },
     [](Fixture &f) { EXPECT_EQ(f.actionsEnded, QStringList{QStringLiteral("reject")}); }},
    {"DialogChangeLocation",
     [](Fixture &f) {
         f.dialogState = std::make_unique<IncomingTransferDialogState>(f.gatedPresentation());
         f.actionGate.close();
         // This action is checked only through its log. The folder it yields arrives when the
         // state is gone and must not be written to it.
         f.dialogState->changeLocation();
     },
     [](Fixture &f) { EXPECT_EQ(f.actionsEnded, QStringList{QStringLiteral("changeLocation")}); }},
    {"DialogCancelAndSnapshots",
     [](Fixture &f) {
         // Built as a resumed transfer, with the running stage arriving over the snapshot stream.
         // The state has to see that stage before the cancel is tried.
         f.dialogState = std::make_unique<IncomingTransferDialogState>(f.gatedPresentation(true));
         TransferSnapshot running;
         running.stage = PeerTransferStage::transferring;
         f.sessions->snapshots.push(running);
         ASSERT_TRUE(spinUntil([&] { return f.dialogState->stageActive(); }));
         f.actionGate.close();
         f.dialogState->cancelTransfer();
         ASSERT_TRUE(f.dialogState->cancelling());
     },
     [](Fixture &f) {
         EXPECT_EQ(f.actionsEnded, QStringList{QStringLiteral("cancel")});
         // HandStream keeps its writers, so this push still goes to the one of the destroyed
         // state. The snapshot must not touch the freed state, and the event loop runs briefly so
         // that a delayed delivery would show up too.
         TransferSnapshot later;
         later.stage = PeerTransferStage::completed;
         f.sessions->snapshots.push(later);
         runEventsFor(20);
     }},
};

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, DestroyedWhileWaiting, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LifetimeCase> &info) { return std::string(info.param.name); });

} // namespace
