// The incoming-offer coordinator against recording fakes: the order in which offers are
// decided, rejections, expiry, vanished offers, acceptance and its failures, the trust record
// and disposal.
#include "support/async_test.h"
#include "support/preferences_test.h"
#include "core/preferences_store.h"
#include "incoming_fakes.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "modules/peer_transfer/services/incoming_transfer_coordinator.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::test;
using namespace std::chrono_literals;

namespace {

// Runs the coordinator, the trust store and the folder repository over the fakes. The
// coordinator's clock is the member now, which stands still until a test moves it, while its
// timers run in real time. A test can therefore make an offer overdue without its timer firing, or
// let the timer fire without the clock moving.
class IncomingCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loaded first, because the trust store is built on it and push() waits for its writes.
        prefs = await(core::PreferencesStore::load(dir.filePath(QStringLiteral("prefs.json"))));
        // identityVerifies is read at each check and not copied, so a test can turn verification
        // off after SetUp.
        trust = std::make_shared<PeerTrustStore>(
            prefs, [this](QString, QByteArray) -> QCoro::Task<bool> { co_return identityVerifies; });
        make();
    }
    void TearDown() override
    {
        // Disposed and drained before the members go away, so that work still under way does not
        // reach fakes that no longer exist. Some tests also call this midway, to retire one
        // coordinator before they make another.
        if (coordinator)
            await(coordinator->dispose());
        drainEvents();
    }

    // The new coordinator watches the same fakes, and what they recorded stays. The previous one
    // must be disposed first, or both would answer the same list.
    void make(bool withResumable = true)
    {
        IncomingTransferCoordinator::Dependencies deps;
        deps.presence = presence;
        deps.destinations = std::make_shared<DefaultDestinationRepository>(
            host, std::make_shared<PassThroughForegroundOperationGuard>());
        deps.trustStore = trust;
        deps.presenter = presenter;
        deps.sessions = sessions;
        deps.history = history;
        deps.resumableTasks = withResumable ? resumable : nullptr;
        deps.clock = [this] { return now; };
        // Short, so the tests that dispose while a picker is held open need not wait long.
        deps.disposeWaitLimit = 300ms;
        coordinator = std::make_shared<IncomingTransferCoordinator>(std::move(deps));
        coordinator->start();
    }

    // The time left counts from the fake clock: 0 gives an offer that expires exactly now, -1 one
    // that expired a millisecond ago.
    IncomingTransferOffer offer(const QString &id, qint64 expiresInMs = 60'000)
    {
        return incomingOffer(id, now.addMSecs(expiresInMs));
    }

    // Delivers a complete list, not an addition: an offer left out counts as gone from the engine,
    // and an empty list means that none is left.
    void push(QList<IncomingTransferOffer> list)
    {
        presence->offers.push(list);
        // An acceptance records its device in the trust store before the next offer is decided.
        settleWrites(*prefs);
    }

    // A negative index means the newest. Something must have been shown already, since last()
    // needs a list that is not empty and at() an index within it.
    std::shared_ptr<IncomingTransferPresentation> presented(int index = -1) const
    {
        return index < 0 ? presenter->shown.last() : presenter->shown.at(index);
    }

    QList<TrustedPeerIdentity> trusted() { return await(trust->loadAcceptedPeers()); }

    // Members are destroyed in reverse order, so the folder declared first outlives the
    // preferences store and what is built on it.
    QTemporaryDir dir;
    std::shared_ptr<core::PreferencesStore> prefs;
    bool identityVerifies = true;
    std::shared_ptr<PeerTrustStore> trust;
    QDateTime now = QDateTime::currentDateTimeUtc();
    std::shared_ptr<FakeOfferPresence> presence = std::make_shared<FakeOfferPresence>();
    std::shared_ptr<FakeDestinationHost> host = std::make_shared<FakeDestinationHost>();
    std::shared_ptr<FakeIncomingPresenter> presenter = std::make_shared<FakeIncomingPresenter>();
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
    std::shared_ptr<FakeIncomingHistory> history = std::make_shared<FakeIncomingHistory>();
    std::shared_ptr<FakeResumableTasks> resumable = std::make_shared<FakeResumableTasks>();
    std::shared_ptr<IncomingTransferCoordinator> coordinator;
};

// A shown offer holds the turn until it is decided; lists that arrive in the meantime neither show
// it again nor move on to b.
TEST_F(IncomingCoordinatorTest, OffersAreDecidedOneAtATimeInListOrder)
{
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    EXPECT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});
    EXPECT_EQ(presented()->destination->destinationToken, QStringLiteral("default-1"));

    // The same list again, and a list that adds a third: the first stays the only one.
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b")), offer(QStringLiteral("c"))});
    EXPECT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});

    await(presented()->reject());
    EXPECT_EQ(presence->rejected, QStringList{QStringLiteral("a")});
    // The folder was loaded for this offer and not handed to the engine, so the rejection gives it
    // back.
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});
    // The next offer waits for the next list.
    EXPECT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});

    push({offer(QStringLiteral("a")), offer(QStringLiteral("b")), offer(QStringLiteral("c"))});
    // The offer a is still listed but already handled, so the turn passes to b, while c goes on
    // waiting.
    EXPECT_EQ(presenter->shownIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(presence->rejected, QStringList{QStringLiteral("a")}) << "a handled offer is never rejected twice";
    EXPECT_TRUE(presenter->dismissed.isEmpty()) << "a rejection closes its own dialog";
}

// Checks which rule wins when several apply. A stored resume is accepted even from a busy sender
// and after its time, a busy sender's offer is rejected even when expired, and an expired one from
// a ready sender is dropped without a rejection.
TEST_F(IncomingCoordinatorTest, ImmediateDecisionsForBusyExpiredAndResumeRequests)
{
    struct Case {
        const char *name;
        bool busy;
        qint64 expiresInMs;
        bool resume;
        bool taskStored;
        // From here on the columns are the expected outcome. All three false means that the offer
        // is only marked as handled.
        bool rejected;
        bool presented;
        bool acceptedSilently;
    };
    const Case cases[] = {
        {"busy sender, still valid", true, 60'000, false, false, true, false, false},
        {"busy sender, expired", true, -1, false, false, true, false, false},
        {"expires exactly now", false, 0, false, false, false, false, false},
        {"expired a moment ago", false, -1, false, false, false, false, false},
        {"resume matching nothing", false, 60'000, true, false, true, false, false},
        {"resume matching nothing from a busy sender", true, 60'000, true, false, true, false, false},
        {"resume of a stored task, expired and busy", true, -5'000, true, true, false, false, true},
        {"an ordinary offer", false, 60'000, false, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        presence->rejected.clear();
        presence->accepted.clear();
        presenter->shown.clear();
        resumable->stored.clear();
        // Every case uses the offer id x, which the previous coordinator may remember as handled,
        // so each case gets a new coordinator.
        TearDown();
        make();
        IncomingTransferOffer o = offer(QStringLiteral("x"), c.expiresInMs);
        o.peer.availability = c.busy ? PeerAvailability::busy : PeerAvailability::ready;
        o.resumeRequested = c.resume;
        if (c.taskStored)
            resumable->stored.insert(*o.transferId);
        push({o});
        EXPECT_EQ(presence->rejected.contains(QStringLiteral("x")), c.rejected);
        // A silent resume is shown too, but only following its progress, never asking.
        const bool asked = std::any_of(presenter->shown.begin(), presenter->shown.end(),
                                       [](const auto &p) { return p->offer.offerId == QStringLiteral("x") && !p->resumed; });
        EXPECT_EQ(asked, c.presented);
        EXPECT_EQ(!presence->accepted.isEmpty(), c.acceptedSilently);
        EXPECT_EQ(presenter->shownIds().contains(QStringLiteral("x")), c.presented || c.acceptedSilently);
        // An offer waiting for the user's answer is not handled yet; the other outcomes are final
        // at once.
        EXPECT_EQ(coordinator->isHandled(QStringLiteral("x")), !c.presented);
        // Delivered again, a handled offer is left alone.
        const qsizetype rejections = presence->rejected.size();
        push({o});
        EXPECT_EQ(presence->rejected.size(), rejections);
    }
}

// Three resumes of one stored transfer under different offer ids: the first finds the default
// folder, the second a picked one and the third none.
TEST_F(IncomingCoordinatorTest, SilentResumeUsesTheDefaultFolderElseAPickedOneElseRejects)
{
    IncomingTransferOffer o = offer(QStringLiteral("r"));
    o.resumeRequested = true;
    o.sizeBytes = 10'000;
    resumable->stored.insert(*o.transferId);
    // Three quarters of the 10,000 bytes, so the dialog should start at 7,500 and not at nothing.
    resumable->heldBytes = 7'500;

    push({o});
    EXPECT_EQ(presence->accepted, QStringList{QStringLiteral("r>default-1")});
    // The history row takes the start time of the stored task, not the moment of the resume.
    EXPECT_EQ(history->startTimes.value(0), std::optional<QDateTime>(resumable->createdAt));
    // A stored task is only activated; there is no begin call, which belongs to offers that start
    // a new task.
    EXPECT_EQ(resumable->calls, QStringList{QStringLiteral("activate:") + *o.transferId});
    // Not asked about: shown following its progress from the start.
    ASSERT_EQ(presenter->shownIds(), QStringList{QStringLiteral("r")});
    EXPECT_TRUE(presented()->resumed);
    EXPECT_EQ(presented()->heldBytes, 7'500) << "the dialog starts from what is held";
    EXPECT_TRUE(presented()->snapshots);
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
    EXPECT_EQ(presence->accepted.size(), 1) << "its offer view's actions decide nothing again";
    await(presented()->cancelTransfer());
    // A resumed transfer can still be cancelled from its dialog, and the cancel goes to the
    // sessions, not to the offer.
    EXPECT_EQ(sessions->cancels, 1);
    // A silent acceptance records the device as trusted, just as one by the user does.
    EXPECT_EQ(trusted().size(), 1);

    // No default folder: the picker answers.
    host->hasDefault = false;
    // The copy keeps the transfer id, so the stored task still matches. The offer id must change,
    // because r is already handled.
    IncomingTransferOffer second = o;
    second.offerId = QStringLiteral("r2");
    // Less than the 7,500 bytes held, so the value shown has to be cut to 5,000.
    second.sizeBytes = 5'000;
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked-1")});
    push({second});
    EXPECT_EQ(presence->accepted.last(), QStringLiteral("r2>picked-1"));
    EXPECT_EQ(presented()->heldBytes, 5'000) << "never more than the offer holds";

    // The picker is cancelled: the resume is declined.
    IncomingTransferOffer third = o;
    third.offerId = QStringLiteral("r3");
    // The only queued answer went to r2, so the picker now returns nothing.
    push({third});
    EXPECT_EQ(presence->rejected, QStringList{QStringLiteral("r3")});
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("r3")));
}

// A failure undoes what the attempt had set up: the history row gets the error, the task is
// deactivated and then abandoned, and the folder goes back to the host.
TEST_F(IncomingCoordinatorTest, FailedSilentResumeCleansUpAndIsNotRetried)
{
    IncomingTransferOffer o = offer(QStringLiteral("r"));
    o.resumeRequested = true;
    resumable->stored.insert(*o.transferId);
    presence->acceptError = std::make_exception_ptr(platformError(QStringLiteral("io")));
    push({o});
    EXPECT_EQ(history->failedIds, QStringList{QStringLiteral("incoming:r")});
    EXPECT_EQ(resumable->calls, (QStringList{QStringLiteral("activate:") + *o.transferId,
                                             QStringLiteral("deactivate:") + *o.transferId,
                                             QStringLiteral("abandon:") + *o.transferId}));
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});
    EXPECT_TRUE(trusted().isEmpty());
    EXPECT_TRUE(presenter->shown.isEmpty()) << "a resume that did not start shows nothing";
    push({o});
    // The fake's error was used up by the first attempt, so a retry would have succeeded and left
    // a second entry here.
    EXPECT_EQ(presence->accepted.size(), 1);
}

// resumableTasks may be null: a resume request then has no task to match, while an ordinary offer
// is still accepted without one.
TEST_F(IncomingCoordinatorTest, WithoutResumableTasksAResumeRequestIsRejected)
{
    // SetUp made a coordinator with resumable tasks; it has to stop watching before its
    // replacement starts.
    TearDown();
    make(false);
    IncomingTransferOffer o = offer(QStringLiteral("r"));
    o.resumeRequested = true;
    push({o});
    EXPECT_EQ(presence->rejected, QStringList{QStringLiteral("r")});

    push({offer(QStringLiteral("n"))});
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
    EXPECT_EQ(presence->accepted, QStringList{QStringLiteral("n>default-1")});
}

// The clock stands still at a moment when the offer is valid, so it is the timer, about 60 ms
// later, that ends it.
TEST_F(IncomingCoordinatorTest, ExpiryOfAShownOfferDismissesItWithoutRejecting)
{
    now = QDateTime::currentDateTimeUtc();
    push({offer(QStringLiteral("a"), 60), offer(QStringLiteral("b"))});
    ASSERT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});
    ASSERT_TRUE(spinUntil([&] { return !presenter->dismissed.isEmpty(); }));
    EXPECT_EQ(presenter->dismissed, QStringList{QStringLiteral("a")});
    EXPECT_EQ(presenter->ended, QStringList{QStringLiteral("a:expired")}) << "the dialog tells it expired";
    EXPECT_EQ(history->expiredOffers, QStringList{QStringLiteral("a")}) << "and so does the history";
    EXPECT_TRUE(history->begun.isEmpty());
    EXPECT_TRUE(presence->rejected.isEmpty());
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
    EXPECT_FALSE(coordinator->currentOfferId());
    // The folder may come back after the dismissal, so it needs a wait of its own.
    ASSERT_TRUE(spinUntil([&] { return host->released.size() == 1; }));
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});

    // Its actions do nothing any more.
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::rejected);
    await(presented()->reject());
    // No picker opens for an offer that has ended, which the zero picks below confirm.
    EXPECT_FALSE(await(presented()->changeLocation()));
    EXPECT_TRUE(presence->accepted.isEmpty());
    EXPECT_TRUE(presence->rejected.isEmpty());
    EXPECT_EQ(host->picks, 0);

    // This time a has a full minute left, but it is remembered by its id and not shown again, so b
    // gets its turn.
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    EXPECT_EQ(presenter->shownIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

// An open picker does not hold up the timer: the offer ends on time, and the pending accept()
// gives its result once the picker returns.
TEST_F(IncomingCoordinatorTest, ExpiryWhileTheAcceptancePickerIsOpenGivesRejectedAndReleasesThePick)
{
    host->hasDefault = false;
    now = QDateTime::currentDateTimeUtc();
    // Without a default folder the offer is shown with none, so accept() has to ask for one.
    push({offer(QStringLiteral("a"), 80)});
    host->pickerGate.close();
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked-1")});
    // Filled in by the detached call below. Its lambda captures nothing and takes what it needs as
    // parameters, because a coroutine keeps its parameters in its own frame, while captures go
    // away with the lambda. This variable is passed by reference and so must outlive the call.
    std::optional<IncomingAcceptanceResult> result;
    core::runDetached([](auto p, auto &result) -> QCoro::Task<void> { result = co_await p->accept(); }(presented(), result),
                      QStringLiteral("test"));
    ASSERT_TRUE(spinUntil([&] { return !presenter->dismissed.isEmpty(); }));
    // The dialog is gone, but accept() is still waiting at the picker's gate.
    EXPECT_FALSE(result);
    host->pickerGate.open();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, IncomingAcceptanceResult::rejected);
    ASSERT_TRUE(spinUntil([&] { return !host->released.isEmpty(); }));
    // The user did pick a folder; with no offer left to use it, it must go back to the host.
    EXPECT_EQ(host->released, QStringList{QStringLiteral("picked-1")});
    EXPECT_TRUE(presence->accepted.isEmpty());
    EXPECT_TRUE(presence->rejected.isEmpty());
    EXPECT_TRUE(history->begun.isEmpty());
}

// A folder picker may be open past the offer's time while its timer has not had its turn: the
// clock decides when the picker returns, and nothing is handed to the engine.
struct OverduePickerCase {
    const char *name;
    // Opens the picker through changeLocation() instead of accept().
    bool changeFirst;
    // With a default folder accept() has no need of a picker, so the case that opens it that way
    // runs without one.
    bool withDefault;
};

class OverduePicker : public IncomingCoordinatorTest, public ::testing::WithParamInterface<OverduePickerCase> {};

TEST_P(OverduePicker, AnOfferWhoseTimePassedInThePickerExpiresAndIsNotAccepted)
{
    const OverduePickerCase &c = GetParam();
    host->hasDefault = c.withDefault;
    // The timer has a full minute to run, so it does not fire during the test.
    push({offer(QStringLiteral("a"), 60'000)});
    ASSERT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});
    host->pickerGate.close();
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked-1")});
    // The outer optional tells that changeLocation() has returned, the inner one whether it gave a
    // folder.
    std::optional<std::optional<ReceiveDestination>> changed;
    std::optional<IncomingAcceptanceResult> result;
    if (c.changeFirst)
        core::runDetached([](auto p, auto &changed) -> QCoro::Task<void> { changed = co_await p->changeLocation(); }(
                              presented(), changed),
                          QStringLiteral("test"));
    else
        core::runDetached([](auto p, auto &result) -> QCoro::Task<void> { result = co_await p->accept(); }(presented(), result),
                          QStringLiteral("test"));
    // Lets the call reach the picker before the clock moves; otherwise the offer could be found
    // overdue before the picker opened.
    drainEvents();
    // One second past the 60 seconds the offer had.
    now = now.addMSecs(61'000);
    host->pickerGate.open();
    ASSERT_TRUE(spinUntil([&] { return changed.has_value() || result.has_value(); }));
    if (c.changeFirst) {
        // A folder was picked, yet none is returned, since the offer ran out in the meantime.
        EXPECT_FALSE(*changed);
        // Receive pressed afterwards decides nothing.
        result = await(presented()->accept());
    }
    EXPECT_EQ(*result, IncomingAcceptanceResult::rejected);
    EXPECT_EQ(presenter->ended, QStringList{QStringLiteral("a:expired")});
    EXPECT_EQ(history->expiredOffers, QStringList{QStringLiteral("a")});
    EXPECT_TRUE(presence->accepted.isEmpty());
    EXPECT_TRUE(presence->rejected.isEmpty());
    EXPECT_TRUE(history->begun.isEmpty());
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
    // Checked with contains, because the default folder, where there is one, may be in the list as
    // well.
    ASSERT_TRUE(spinUntil([&] { return host->released.contains(QStringLiteral("picked-1")); }));
}

// The names become part of the test names, where GoogleTest allows no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Pickers, OverduePicker,
                         ::testing::Values(OverduePickerCase{"change", true, true},
                                           OverduePickerCase{"changeWithoutDefault", true, false},
                                           OverduePickerCase{"receivePicker", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// How an offer ended is judged by the time it had left when it vanished: a, with 30 seconds left,
// was withdrawn, while b, with 400 ms left, counts as expired. The margin lies somewhere between
// the two, so a change to it must keep both results.
TEST_F(IncomingCoordinatorTest, AnOfferLeavingTheListBeforeItsTimeWasWithdrawnAndAtItsTimeExpired)
{
    push({offer(QStringLiteral("a"), 30'000)});
    push({});
    EXPECT_EQ(presenter->ended, QStringList{QStringLiteral("a:withdrawn")});
    push({offer(QStringLiteral("b"), 400)});
    push({});
    EXPECT_EQ(presenter->ended, (QStringList{QStringLiteral("a:withdrawn"), QStringLiteral("b:expired")}))
        << "the engine's own expiry may come a moment before this side's timer";
    EXPECT_EQ(history->expiredOffers, QStringList{QStringLiteral("b")}) << "a withdrawn offer leaves no row";
}

// A vanished offer is marked as handled, so it stays hidden if the engine lists it again.
TEST_F(IncomingCoordinatorTest, AVanishedOfferIsDismissedAndNeverShownAgain)
{
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    push({offer(QStringLiteral("b"))});
    EXPECT_EQ(presenter->dismissed, QStringList{QStringLiteral("a")});
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});
    // The engine has already dropped the offer, so there is nothing left to reject.
    EXPECT_TRUE(presence->rejected.isEmpty());
    // The same step goes on to the next offer.
    EXPECT_EQ(presenter->shownIds(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    push({offer(QStringLiteral("a")), offer(QStringLiteral("b"))});
    EXPECT_EQ(presenter->shownIds().size(), 2);
}

// A list that arrives during a decision does not end the offer; the missing entry takes effect
// once the acceptance has failed.
TEST_F(IncomingCoordinatorTest, AnOfferThatVanishesDuringAFailingAcceptanceIsDismissedAfterIt)
{
    push({offer(QStringLiteral("a"))});
    presence->acceptGate.close();
    // Set while the gate is closed, and thrown only when it opens.
    presence->acceptError = std::make_exception_ptr(platformError(QStringLiteral("network_changed")));
    std::exception_ptr failure;
    // Needed besides failure, which would also be empty after an acceptance that succeeded.
    bool done = false;
    core::runDetached(
        [](auto p, auto &failure, bool &done) -> QCoro::Task<void> {
            try {
                co_await p->accept();
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        }(presented(), failure, done),
        QStringLiteral("test"));
    drainEvents();
    push({});
    EXPECT_TRUE(presenter->dismissed.isEmpty()) << "nothing changes while the decision runs";
    EXPECT_EQ(coordinator->currentOfferId(), QStringLiteral("a"));
    presence->acceptGate.open();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(failure);
    // A failed acceptance leaves a listed offer on screen; this one is no longer listed, so it is
    // dismissed.
    EXPECT_EQ(presenter->dismissed, QStringList{QStringLiteral("a")});
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
    ASSERT_TRUE(spinUntil([&] { return host->released.size() == 1; }));
}

// An ordinary acceptance leaves its mark in four places: a history row, a new resumable task, the
// engine's acceptance and the trust record.
TEST_F(IncomingCoordinatorTest, AcceptanceWritesHistoryTaskEngineAndTrustInOrder)
{
    IncomingTransferOffer o = offer(QStringLiteral("a"));
    // A name from another device takes no part in where the content goes.
    o.fileName = QStringLiteral("../../outside/<b>x</b>");
    push({o});
    EXPECT_TRUE(trusted().isEmpty()) << "presenting records no trust";
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
    EXPECT_EQ(history->begun, QStringList{QStringLiteral("a")});
    // No start time is passed, unlike for a resume, because this transfer has no earlier start to
    // carry over.
    EXPECT_EQ(history->startTimes.value(0), std::nullopt);
    EXPECT_EQ(resumable->calls, QStringList{QStringLiteral("begin:") + *o.transferId});
    // The engine is given only the folder's token and the offer id, so the odd file name has no
    // way into the choice of folder.
    EXPECT_EQ(presence->accepted, QStringList{QStringLiteral("a>default-1")});
    EXPECT_TRUE(host->released.isEmpty()) << "the engine owns the folder now";
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
    EXPECT_FALSE(coordinator->currentOfferId());
    const QList<TrustedPeerIdentity> peers = trusted();
    ASSERT_EQ(peers.size(), 1);
    EXPECT_EQ(peers.first().deviceId, o.peer.deviceId);
    EXPECT_EQ(peers.first().displayName, o.peer.displayName);
}

TEST_F(IncomingCoordinatorTest, AFailedTrustRecordStillGivesAccepted)
{
    // The peer's identity now fails its check, so no trust is recorded, but the acceptance itself
    // stands.
    identityVerifies = false;
    push({offer(QStringLiteral("a"))});
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
    EXPECT_TRUE(trusted().isEmpty());
}

TEST_F(IncomingCoordinatorTest, RejectionRecordsNoTrust)
{
    push({offer(QStringLiteral("a"))});
    await(presented()->reject());
    // Seeing an offer and answering it is not enough for trust; it takes an acceptance.
    EXPECT_TRUE(trusted().isEmpty());
    EXPECT_TRUE(history->begun.isEmpty());
}

TEST_F(IncomingCoordinatorTest, TransferIdsOtherThan32LowerCaseHexCannotBeAccepted)
{
    struct Case {
        const char *name;
        std::optional<QString> transferId;
        bool accepts;
    };
    // The lengths 31 and 33 sit on either side of the right one, g is the first letter past hex,
    // and the dashed form holds 32 digits but 36 characters.
    const Case cases[] = {
        {"valid", validTransferId(QLatin1Char('0')), true},
        {"none", std::nullopt, false},
        {"empty", QString(), false},
        {"upper case", QString(32, QLatin1Char('B')), false},
        {"31 digits", QString(31, QLatin1Char('b')), false},
        {"33 digits", QString(33, QLatin1Char('b')), false},
        {"uuid with dashes", QStringLiteral("01234567-89ab-cdef-0123-456789abcdef"), false},
        {"not hex", QString(32, QLatin1Char('g')), false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new id each time, since a decided offer is not shown again under its old one.
        const QString id = QStringLiteral("o%1").arg(++n);
        IncomingTransferOffer o = offer(id);
        o.transferId = c.transferId;
        presence->accepted.clear();
        host->released.clear();
        history->failures.clear();
        resumable->calls.clear();
        push({o});
        // Holds only if the previous case's offer was decided, as one offer is shown at a time.
        ASSERT_EQ(coordinator->currentOfferId(), id);
        if (c.accepts) {
            EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
            continue;
        }
        // A malformed id is an error and not a rejection, so the call throws and the offer stays
        // undecided.
        EXPECT_THROW(await(presented()->accept()), core::FormatException);
        EXPECT_TRUE(presence->accepted.isEmpty()) << "the engine never sees the offer";
        EXPECT_TRUE(resumable->calls.isEmpty()) << "no task is stored under it";
        ASSERT_EQ(history->failures.size(), 1);
        EXPECT_EQ(history::historyErrorCode(history->failures.first()), QStringLiteral("internal"));
        // The folder goes back even though the offer stays on screen.
        EXPECT_EQ(host->released.size(), 1);
        // Still listed: the offer stays presented, its timer armed again.
        EXPECT_EQ(coordinator->currentOfferId(), id);
        EXPECT_FALSE(coordinator->isDeciding());
        // Ends the offer so that the next case's can be shown.
        await(presented()->reject());
    }
}

// Two flags on the error steer the cleanup. A retryable failure keeps the stored task for another
// try, and a consumed token is not released, because the folder is no longer the coordinator's to
// give back. The task is deactivated in all three cases.
TEST_F(IncomingCoordinatorTest, AcceptanceFailureCleanupDependsOnRetryAndConsumedFlags)
{
    struct Case {
        const char *name;
        bool retryable;
        bool consumed;
        bool abandoned;
        bool released;
    };
    const Case cases[] = {
        {"plain failure", false, false, true, true},
        {"retryable", true, false, false, true},
        {"token consumed", false, true, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("o%1").arg(++n);
        IncomingTransferOffer o = offer(id);
        resumable->calls.clear();
        host->released.clear();
        push({o});
        // Good for one acceptance only, so each case sets its own.
        presence->acceptError = std::make_exception_ptr(platformError(QStringLiteral("io"), c.retryable, c.consumed));
        EXPECT_THROW(await(presented()->accept()), core::PlatformException);
        EXPECT_EQ(resumable->calls.contains(QStringLiteral("deactivate:") + *o.transferId), true);
        EXPECT_EQ(resumable->calls.contains(QStringLiteral("abandon:") + *o.transferId), c.abandoned);
        EXPECT_EQ(!host->released.isEmpty(), c.released);
        await(presented()->reject());
    }
}

// Without a folder accept() has to ask for one, and a cancelled picker then counts as a no. This
// differs from changeLocation(), where cancelling leaves the offer open.
TEST_F(IncomingCoordinatorTest, CancellingTheAcceptancePickerRejectsTheOffer)
{
    host->hasDefault = false;
    push({offer(QStringLiteral("a"))});
    EXPECT_FALSE(presented()->destination);
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::rejected);
    EXPECT_EQ(host->picks, 1);
    EXPECT_EQ(presence->rejected, QStringList{QStringLiteral("a")});
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
    EXPECT_TRUE(history->begun.isEmpty());
}

// The second call joins the decision under way and gets its result, instead of starting another.
TEST_F(IncomingCoordinatorTest, AcceptingTwiceGivesOneAcceptanceAndTheSameResult)
{
    push({offer(QStringLiteral("a"))});
    // Keeps the first acceptance unfinished while the second is made.
    presence->acceptGate.close();
    std::optional<IncomingAcceptanceResult> first;
    std::optional<IncomingAcceptanceResult> second;
    auto run = [](auto p, auto &out) -> QCoro::Task<void> { out = co_await p->accept(); };
    core::runDetached(run(presented(), first), QStringLiteral("test"));
    core::runDetached(run(presented(), second), QStringLiteral("test"));
    drainEvents();
    presence->acceptGate.open();
    ASSERT_TRUE(spinUntil([&] { return first && second; }));
    EXPECT_EQ(*first, IncomingAcceptanceResult::accepted);
    EXPECT_EQ(*second, IncomingAcceptanceResult::accepted);
    EXPECT_EQ(presence->accepted.size(), 1);
    EXPECT_EQ(history->begun.size(), 1);
}

// A change gives back the folder that was replaced. When the picker returns the same token,
// nothing may be released, because the offer still uses that folder.
TEST_F(IncomingCoordinatorTest, ChangingTheFolderReleasesTheOldOneUnlessItIsTheSame)
{
    push({offer(QStringLiteral("a"))});
    // The same token as the default already loaded for this offer.
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Downloads"), QStringLiteral("default-1")});
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Elsewhere"), QStringLiteral("picked-2")});
    EXPECT_EQ(await(presented()->changeLocation())->destinationToken, QStringLiteral("default-1"));
    // Gives a wrong release the chance to show up before the check that there is none.
    drainEvents();
    EXPECT_TRUE(host->released.isEmpty());
    EXPECT_EQ(await(presented()->changeLocation())->destinationToken, QStringLiteral("picked-2"));
    ASSERT_TRUE(spinUntil([&] { return host->released.size() == 1; }));
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});
    // A cancelled picker keeps the folder, and the acceptance uses it.
    EXPECT_FALSE(await(presented()->changeLocation()));
    EXPECT_EQ(await(presented()->accept()), IncomingAcceptanceResult::accepted);
    EXPECT_EQ(presence->accepted, QStringList{QStringLiteral("a>picked-2")});
}

// A failed rejection ends the decision but not the offer: it stays current, and the user can try
// again.
TEST_F(IncomingCoordinatorTest, AFailedRejectionKeepsTheListedOfferPresented)
{
    push({offer(QStringLiteral("a"))});
    // Fails the first rejection only; the second one below goes through.
    presence->rejectError = std::make_exception_ptr(platformError(QStringLiteral("io")));
    EXPECT_THROW(await(presented()->reject()), core::PlatformException);
    EXPECT_EQ(coordinator->currentOfferId(), QStringLiteral("a"));
    EXPECT_FALSE(coordinator->isDeciding());
    await(presented()->reject());
    EXPECT_TRUE(coordinator->isHandled(QStringLiteral("a")));
}

// dispose() waits for a running decision only up to disposeWaitLimit, since a picker may stay open
// for as long as the user likes. An answer that comes later finds the offer gone.
TEST_F(IncomingCoordinatorTest, DisposeWithAnAcceptanceWaitingInThePickerEndsWithinItsLimit)
{
    host->hasDefault = false;
    push({offer(QStringLiteral("a"))});
    host->pickerGate.close();
    host->pickAnswers.push_back(ReceiveDestination{QStringLiteral("Picked"), QStringLiteral("picked-1")});
    std::optional<IncomingAcceptanceResult> result;
    core::runDetached([](auto p, auto &result) -> QCoro::Task<void> { result = co_await p->accept(); }(presented(), result),
                      QStringLiteral("test"));
    drainEvents();
    // Confirms that accept() is waiting at the picker before the disposal begins.
    ASSERT_TRUE(host->pickerOpen);
    QElapsedTimer elapsed;
    elapsed.start();
    await(coordinator->dispose());
    // The limit is 300 ms; the wide bound leaves room for a slow machine.
    EXPECT_LT(elapsed.elapsed(), 3000);
    EXPECT_EQ(presenter->dismissed, QStringList{QStringLiteral("a")});
    // The user answers the picker after all: the folder goes back, nothing is accepted.
    host->pickerGate.open();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, IncomingAcceptanceResult::rejected);
    ASSERT_TRUE(spinUntil([&] { return host->released.size() == 1; }));
    EXPECT_EQ(host->released, QStringList{QStringLiteral("picked-1")});
    EXPECT_TRUE(presence->accepted.isEmpty());
    // No list is handled after disposal.
    push({offer(QStringLiteral("b"))});
    EXPECT_EQ(presenter->shownIds(), QStringList{QStringLiteral("a")});
}

// Here no dialog is shown: handling the list opens the picker by itself, and dispose() may not
// wait for that step beyond its limit either.
TEST_F(IncomingCoordinatorTest, DisposeWithASilentResumeWaitingInThePickerEndsWithinItsLimit)
{
    host->hasDefault = false;
    host->pickerGate.close();
    IncomingTransferOffer o = offer(QStringLiteral("r"));
    o.resumeRequested = true;
    resumable->stored.insert(*o.transferId);
    push({o});
    ASSERT_TRUE(host->pickerOpen);
    QElapsedTimer elapsed;
    elapsed.start();
    await(coordinator->dispose());
    EXPECT_LT(elapsed.elapsed(), 3000);
    // Lets the held step finish, with no folder picked, while the fakes are still alive.
    host->pickerGate.open();
    drainEvents();
}

// A shown offer that nobody has answered holds a folder; disposal dismisses the offer and gives
// the folder back.
TEST_F(IncomingCoordinatorTest, DisposeReleasesThePresentedFolderAndDismissesIt)
{
    push({offer(QStringLiteral("a"))});
    await(coordinator->dispose());
    drainEvents();
    EXPECT_EQ(presenter->dismissed, QStringList{QStringLiteral("a")});
    EXPECT_EQ(host->released, QStringList{QStringLiteral("default-1")});
    // A second disposal finds nothing to do. TearDown relies on this, as it disposes once more.
    await(coordinator->dispose());
    EXPECT_EQ(presenter->dismissed.size(), 1);
}

// The failed rejection of the first offer ends the whole step, so b is not shown although its own
// turn never came. Neither is marked as handled, so the next list starts over with both.
TEST_F(IncomingCoordinatorTest, AFailedStepLeavesItsOffersForTheNextList)
{
    IncomingTransferOffer busy = offer(QStringLiteral("busy"));
    busy.peer.availability = PeerAvailability::busy;
    // Used up by the first list, so the rejection succeeds with the second.
    presence->rejectError = std::make_exception_ptr(platformError(QStringLiteral("io")));
    push({busy, offer(QStringLiteral("b"))});
    EXPECT_TRUE(presenter->shown.isEmpty());
    EXPECT_FALSE(coordinator->isHandled(QStringLiteral("busy")));
    push({busy, offer(QStringLiteral("b"))});
    // One attempt that failed and one that worked; after the second, b gets its turn within the
    // same list.
    EXPECT_EQ(presence->rejected, (QStringList{QStringLiteral("busy"), QStringLiteral("busy")}));
    EXPECT_EQ(presenter->shownIds(), QStringList{QStringLiteral("b")});
}

} // namespace
