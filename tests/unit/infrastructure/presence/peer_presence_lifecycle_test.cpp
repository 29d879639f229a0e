// The presence lifecycle over a recording repository, a real preferences file, a network service
// with a scripted listing and a hand-driven application lifecycle.
#include "infrastructure/presence/peer_presence_lifecycle.h"

#include "channel/one_shot.h"
#include "core/errors.h"
#include "infrastructure/presence/device_alias_rules.h"
#include "support/async_test.h"
#include "support/preferences_test.h"
#include "support/quiet_peer_presence_repository.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;
using wendro::channel::OneShotEvent;
using wendro::core::AppLifecycleState;
using wendro::core::PreferencesStore;
using wendro::test::await;

namespace {

using EventLog = std::shared_ptr<QStringList>;

// Records every presence call in a shared log. A held method waits for release(); a failing
// method throws a platform error named after it.
class RecordingRepository : public wendro::test::QuietPeerPresenceRepository {
public:
    // The log is shared with the fixture and with the shutdown callback, so the order of entries
    // across both can be checked in one list.
    explicit RecordingRepository(EventLog log) : _log(std::move(log)) {}

    // Holding affects calls made from now on. The copy kept here and the copy a waiting call takes
    // must share one state, or release() would not wake the caller.
    void hold(const QString &method) { _gates.insert(method, OneShotEvent()); }
    void release(const QString &method)
    {
        // The gate leaves the map before it is set, so later calls of the method pass straight
        // through, including those made by a caller that has just been woken. A second release()
        // finds no gate and wakes nobody.
        OneShotEvent gate = _gates.take(method);
        gate.set({});
    }
    // Holds bare method names such as "startPresence", not the log entries with their arguments.
    // It is read after the gate, so a held call fails if its name is here at the moment of
    // release.
    QSet<QString> failing;

    QCoro::Task<void> startPresence(QString deviceName, PeerPlatform platform, bool receiveEnabled) override
    {
        // The first argument is the key for gates and failures, the second the log entry. With the
        // default fixture the entry reads "startPresence build-host linux on".
        return call(QStringLiteral("startPresence"), QStringLiteral("startPresence %1 %2 %3")
                                                         .arg(deviceName, peerPlatformName(platform),
                                                              receiveEnabled ? QStringLiteral("on") : QStringLiteral("off")));
    }
    QCoro::Task<void> stopPresence() override { return call(QStringLiteral("stopPresence")); }
    QCoro::Task<void> startBrowsing() override { return call(QStringLiteral("startBrowsing")); }
    QCoro::Task<void> stopBrowsing() override { return call(QStringLiteral("stopBrowsing")); }
    QCoro::Task<void> setReceiveEnabled(bool enabled) override
    {
        return call(QStringLiteral("setReceiveEnabled"),
                    QStringLiteral("setReceiveEnabled %1").arg(enabled ? QStringLiteral("on") : QStringLiteral("off")));
    }
    QCoro::Task<void> dispose() override { return call(QStringLiteral("dispose")); }


private:
    // Both strings are taken by value because this coroutine can stay suspended after the calling
    // method, and the temporaries it passed, are gone.
    QCoro::Task<void> call(QString method, QString entry = {})
    {
        // Logged before the gate is awaited, so a test can see that a held call has arrived while
        // it is still blocked. Without an entry the method name itself is logged.
        _log->append(entry.isEmpty() ? method : entry);
        if (_gates.contains(method)) {
            // Copied out of the hash because release() removes the entry while this call is
            // suspended; a reference into the hash would dangle.
            OneShotEvent gate = _gates.value(method);
            co_await gate;
        }
        // Checked last, so a method that is both held and failing first blocks and then throws.
        // The text, for example "dispose failed", is compared by the tests.
        if (failing.contains(method))
            throw wendro::core::PlatformException(QStringLiteral("internal"), method + QStringLiteral(" failed"));
    }

    EventLog _log;
    QHash<QString, OneShotEvent> _gates;
};

class CountingLoader : public wendro::network::NetworkInterfaceLoader {
public:
    // Number of listings asked for so far. Tests compare it before and after a step instead of
    // expecting an absolute value.
    int calls = 0;
    QCoro::Task<QList<wendro::network::SystemInterfaceEntry>> listInterfaces() override
    {
        ++calls;
        // The listing is the same at each call, so reading the interfaces again shows no
        // difference from the reading before.
        co_return QList<wendro::network::SystemInterfaceEntry>{{QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.2")}}};
    }
};

// Starting and stopping do nothing, so this source reports no change by itself; the tests emit the
// network service's signal by hand.
class QuietConnectivity : public wendro::network::ConnectivitySource {
public:
    void start() override {}
    void stop() override {}
};

class HandDrivenLifecycle : public wendro::core::AppLifecycleSource {
public:
    // The state goes out as given, with no check of the order, so a test can report the same state
    // twice or jump straight to detached.
    void report(AppLifecycleState state) { Q_EMIT stateChanged(state); }
};

class LifecycleTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the folder and the preferences file in it
    // are not shared between tests.
    void SetUp() override { prefs = await(PreferencesStore::load(dir.filePath(QStringLiteral("prefs.json")))); }

    std::shared_ptr<PeerPresenceLifecycle> make()
    {
        // Only constructs the lifecycle; nothing is started. The callbacks capture the fixture and
        // read hostName, now and sequenceFails when they are called, so a test may change those
        // after make().
        auto lifecycle = std::make_shared<PeerPresenceLifecycle>(
            repository, prefs,
            [this]() -> QCoro::Task<void> {
                // Logged before the possible throw, so a failing sequence still leaves its entry
                // and its place in the order can be checked.
                log->append(QStringLiteral("disposeAllServices"));
                if (sequenceFails)
                    throw wendro::core::StateError(QStringLiteral("sequence failed"));
                co_return;
            },
            network, appLifecycle, [this] { return hostName; }, [this] { return now; });
        return lifecycle;
    }

    // Made and started as the registry does; presence is running when it returns.
    std::shared_ptr<PeerPresenceLifecycle> started()
    {
        auto lifecycle = make();
        lifecycle->onStart();
        // onStart() gives back nothing to await, so the event loop is turned until presence is
        // active. EXPECT is used because ASSERT needs a function returning void.
        EXPECT_TRUE(wendro::test::spinUntil([&] { return lifecycle->active(); }));
        // Lets preference writes from the start finish, so that none of them overlaps with what
        // the test does next.
        wendro::test::settleWrites(*prefs);
        // Drops the entries of the start, so tests that use this helper compare just the calls
        // made afterwards.
        log->clear();
        return lifecycle;
    }

    // A folder in the file's place makes every later write fail.
    void breakPreferenceWrites()
    {
        // A write still in progress would put the file back.
        wendro::test::settleWrites(*prefs);
        // The file has to go first, because a folder cannot be created under a name that a file
        // still holds.
        QFile::remove(prefs->filePath());
        ASSERT_TRUE(QDir().mkpath(prefs->filePath() + QStringLiteral("/x")));
    }

    // Declared first because the initialiser of network below already needs the folder. Members
    // are destroyed in reverse order, so the folder is also removed last.
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs;
    // Must stay above repository, whose initialiser copies this pointer.
    EventLog log = std::make_shared<QStringList>();
    std::shared_ptr<RecordingRepository> repository = std::make_shared<RecordingRepository>(log);
    std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>();
    // Built with the fixture, before SetUp() runs, so prefs is still null at this point and could
    // not be passed here.
    std::shared_ptr<wendro::network::NetworkInterfaceService> network =
        std::make_shared<wendro::network::NetworkInterfaceService>(
            // Only its own preferences key is read; a store of its own keeps it apart.
            await(PreferencesStore::load(dir.filePath(QStringLiteral("network.json")))), &wendro::l10n::appL10n, loader,
            std::make_shared<QuietConnectivity>());
    std::shared_ptr<HandDrivenLifecycle> appLifecycle = std::make_shared<HandDrivenLifecycle>();
    QString hostName = QStringLiteral("build-host");
    // Clock reading in microseconds, moved by hand. The tests work with differences, so the
    // starting value itself does not matter.
    qint64 now = 1'000'000'000;
    // Read when the shutdown sequence runs, so it can be set after the lifecycle was made and
    // started.
    bool sequenceFails = false;

    const QString receiveKey = QString::fromLatin1(PeerPresenceLifecycle::kReceiveEnabledKey);
    const QString aliasKey = QString::fromLatin1(PeerPresenceLifecycle::kDeviceAliasKey);
};

// --- start step and the receive switch as stored -------------------------------------------

struct StoredSwitchCase {
    const char *title;
    // Empty means the key is left out of the store, which is a different case from a stored false.
    std::optional<bool> stored;
    bool expected;
};

// GoogleTest finds this overload by the argument's type and prints the title in its messages;
// without it the parameter would appear as raw bytes.
void PrintTo(const StoredSwitchCase &c, std::ostream *os) { *os << c.title; }

class StoredSwitch : public LifecycleTest, public ::testing::WithParamInterface<StoredSwitchCase> {};

TEST_P(StoredSwitch, StartStepStartsPresenceWithTheStoredSwitch)
{
    // Tests whether a value is given, not whether it is true, so the "stored off" case does write
    // false. The write comes before make(), so the lifecycle finds it from the beginning.
    if (GetParam().stored)
        ASSERT_TRUE(await(prefs->setBool(receiveKey, *GetParam().stored)));
    auto lifecycle = make();
    EXPECT_FALSE(lifecycle->active());
    lifecycle->onStart();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return lifecycle->active(); }));
    EXPECT_EQ(lifecycle->receiveEnabled(), GetParam().expected);
    const QString receive = GetParam().expected ? QStringLiteral("on") : QStringLiteral("off");
    // The whole log is compared, so this also shows that the switch travels with startPresence:
    // "stored off" gives "startPresence build-host linux off" and no separate setReceiveEnabled
    // call.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("startPresence build-host linux ") + receive, QStringLiteral("startBrowsing")}));
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("build-host"));
    EXPECT_FALSE(lifecycle->aliasIsCustom());
    EXPECT_TRUE(lifecycle->receiveSupported());
}

INSTANTIATE_TEST_SUITE_P(Switch, StoredSwitch,
                         ::testing::Values(StoredSwitchCase{"nothing stored", std::nullopt, true},
                                           StoredSwitchCase{"stored on", true, true},
                                           StoredSwitchCase{"stored off", false, false}));

// --- the reconcile run ---------------------------------------------------------------------

TEST_F(LifecycleTest, ConcurrentStartRequestsJoinOneStart)
{
    auto lifecycle = make();
    // Keeps the run begun by onStart() open, so that the five requests below arrive while it is
    // still in its start.
    repository->hold(QStringLiteral("startPresence"));
    lifecycle->onStart();
    std::vector<QCoro::Task<void>> requests;
    for (int i = 0; i < 5; ++i)
        requests.push_back(lifecycle->start());
    // Gives a wrongly started second run the chance to show up in the log before the count is
    // taken.
    wendro::test::drainEvents();
    EXPECT_EQ(log->count(QStringLiteral("startPresence build-host linux on")), 1);
    repository->release(QStringLiteral("startPresence"));
    for (auto &request : requests)
        await(std::move(request));
    EXPECT_TRUE(lifecycle->active());
    // Compared again after all requests have ended, since a repeated start could also have come
    // after the release.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("startPresence build-host linux on"), QStringLiteral("startBrowsing")}));
}

TEST_F(LifecycleTest, TwoRestartsWhileActiveGiveOneStopAndOneStart)
{
    auto lifecycle = started();
    // Without the hold the stop could be over before the second request is made, and the case of a
    // request during the stop would not be reached.
    repository->hold(QStringLiteral("stopPresence"));
    auto first = lifecycle->restart();
    auto second = lifecycle->restart();
    repository->release(QStringLiteral("stopPresence"));
    await(std::move(first));
    await(std::move(second));
    // The second request came while the stop was under way; the pass finds it on its next
    // turn, with presence already stopped, so it only starts once.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("stopPresence"), QStringLiteral("startPresence build-host linux on"),
                                 QStringLiteral("startBrowsing")}));
    EXPECT_TRUE(lifecycle->active());
}

TEST_F(LifecycleTest, RestartRequestedDuringAStartIsServedOnceByTheSameRun)
{
    auto lifecycle = started();
    repository->hold(QStringLiteral("startPresence"));
    // The two later requests come while the run waits in its start; they set one flag, which
    // the same pass serves with one more stop and start.
    auto blocker = lifecycle->restart(); // stops at once, then waits in startPresence
    auto second = lifecycle->restart();
    auto third = lifecycle->restart();
    // One release is enough although startPresence is called twice: the gate is gone from then on,
    // so the second start does not wait.
    repository->release(QStringLiteral("startPresence"));
    await(std::move(blocker));
    await(std::move(second));
    await(std::move(third));
    // The first three entries belong to the blocker. The last three serve the second and third
    // request together; served separately they would give nine entries.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("stopPresence"), QStringLiteral("startPresence build-host linux on"),
                                 QStringLiteral("startBrowsing"), QStringLiteral("stopPresence"),
                                 QStringLiteral("startPresence build-host linux on"), QStringLiteral("startBrowsing")}));
}

TEST_F(LifecycleTest, AFailedStartReachesItsCallerAndTheNextRequestStartsAgain)
{
    auto lifecycle = make();
    repository->failing.insert(QStringLiteral("startPresence"));
    // The failure comes out of the awaited task itself, so whoever asked for the start learns of
    // it.
    EXPECT_THROW(await(lifecycle->start()), wendro::core::PlatformException);
    EXPECT_FALSE(lifecycle->active());
    EXPECT_EQ(log->count(QStringLiteral("startPresence build-host linux on")), 1) << "a failed run is not repeated";
    repository->failing.clear();
    // The failed run must leave nothing behind that later requests would join, or this start would
    // fail again or never end.
    await(lifecycle->start());
    EXPECT_TRUE(lifecycle->active());
}

// --- network changes and the foreground --------------------------------------------------------

TEST_F(LifecycleTest, NetworkChangeWhilePresenceIsWantedRestartsIt)
{
    auto lifecycle = started();
    Q_EMIT network->networkChanges();
    // The signal leaves the test no task to await, so the length of the log serves as the mark:
    // stop, start and browsing make three entries.
    ASSERT_TRUE(wendro::test::spinUntil([&] { return log->size() == 3; }));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("stopPresence"), QStringLiteral("startPresence build-host linux on"),
                                 QStringLiteral("startBrowsing")}));
    EXPECT_TRUE(lifecycle->active());
}

TEST_F(LifecycleTest, NetworkChangeBeforeTheFirstStartAndAfterShutdownDoesNothing)
{
    auto lifecycle = make();
    Q_EMIT network->networkChanges();
    wendro::test::drainEvents();
    EXPECT_TRUE(log->isEmpty()) << "not observed before the start step";

    // The new lifecycle is complete before the assignment drops the old one, so for a moment both
    // exist on the same network service. The old one was never started.
    lifecycle = started();
    await(lifecycle->disposeLifecycle());
    // Removes the two entries of the disposal, so that anything found below must come from the
    // signal.
    log->clear();
    Q_EMIT network->networkChanges();
    wendro::test::drainEvents();
    EXPECT_TRUE(log->isEmpty());
}

struct AbsenceCase {
    const char *title;
    // Whole time from the first leaving state to the return, including the second that passes
    // before the hidden state is reported.
    qint64 awayMicros;
    bool refreshesBrowsing;
};

void PrintTo(const AbsenceCase &c, std::ostream *os) { *os << c.title; }

class Absence : public LifecycleTest, public ::testing::WithParamInterface<AbsenceCase> {};

TEST_P(Absence, ResumeAfterALongAbsenceRefreshesBrowsingWithoutRestartingPresence)
{
    auto lifecycle = started();
    // Taken after the start, so that interface readings made up to this point do not count.
    const int readings = loader->calls;
    appLifecycle->report(AppLifecycleState::inactive);
    now += 1'000'000;
    // A later background state does not move the leaving time.
    appLifecycle->report(AppLifecycleState::hidden);
    // Takes off the second already added. In the "30 s" case the clock moves 1 s and then 29 s;
    // had the hidden state reset the leaving time, the absence would measure 29 s and browsing
    // would not be refreshed.
    now += GetParam().awayMicros - 1'000'000;
    appLifecycle->report(AppLifecycleState::resumed);
    // Needed for the short absences, where there is nothing to wait for: queued work must have had
    // its chance before the log is found empty.
    wendro::test::drainEvents();
    if (GetParam().refreshesBrowsing) {
        ASSERT_TRUE(wendro::test::spinUntil([&] { return log->size() == 2; }));
        // Neither stopPresence nor startPresence may appear; the device stays announced while
        // browsing begins anew.
        EXPECT_EQ(*log, (QStringList{QStringLiteral("stopBrowsing"), QStringLiteral("startBrowsing")}));
        EXPECT_EQ(loader->calls, readings + 1) << "the interfaces are read again first";
    } else {
        EXPECT_TRUE(log->isEmpty()) << log->join(u',').toStdString();
        EXPECT_EQ(loader->calls, readings);
    }
    EXPECT_TRUE(lifecycle->active());
}

// The two middle cases fix the limit to the microsecond: 29'999'999 is still short, and exactly
// 30'000'000 counts as long.
INSTANTIATE_TEST_SUITE_P(Resume, Absence,
                         ::testing::Values(AbsenceCase{"29 s", 29'000'000, false},
                                           AbsenceCase{"just under 30 s", 29'999'999, false},
                                           AbsenceCase{"30 s", 30'000'000, true},
                                           AbsenceCase{"five minutes", 300'000'000, true}));

TEST_F(LifecycleTest, ReturnToTheForegroundStartsPresenceThatIsNotRunning)
{
    repository->failing.insert(QStringLiteral("startPresence"));
    auto lifecycle = make();
    lifecycle->onStart(); // the start step's run fails and is recorded as uncaught
    wendro::test::drainEvents();
    EXPECT_FALSE(lifecycle->active());
    repository->failing.clear();
    log->clear();
    // The clock does not move between leaving and returning, so the start below cannot come from
    // the 30 s rule; it follows from presence not running.
    appLifecycle->report(AppLifecycleState::inactive);
    appLifecycle->report(AppLifecycleState::resumed);
    ASSERT_TRUE(wendro::test::spinUntil([&] { return lifecycle->active(); }));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("startPresence build-host linux on"), QStringLiteral("startBrowsing")}));
}

TEST_F(LifecycleTest, PresenceKeepsRunningWhileAForegroundOperationTakesTheFocus)
{
    auto lifecycle = started();
    // The coroutine works through the lambda's captures, so the lambda must live until the task
    // has ended. The std::function made from it below is a local of the test and lasts that long.
    auto action = [&]() -> QCoro::Task<void> {
        // The count is already raised when the action begins, so the loss of focus that follows
        // falls inside the counted time.
        EXPECT_EQ(lifecycle->foregroundOperationCount(), 1);
        // The folder panel takes the focus for a long time, then gives it back.
        appLifecycle->report(AppLifecycleState::inactive);
        now += 10'000'000;
        appLifecycle->report(AppLifecycleState::resumed);
        wendro::test::drainEvents();
        EXPECT_TRUE(lifecycle->active());
        co_return;
    };
    std::function<QCoro::Task<void>()> panel = action;
    await(lifecycle->keepPresenceWhile(panel));
    EXPECT_EQ(lifecycle->foregroundOperationCount(), 0);
    EXPECT_FALSE(log->contains(QStringLiteral("stopPresence")));
    EXPECT_TRUE(lifecycle->active());

    // A failing action passes its failure through and is uncounted as well.
    std::function<QCoro::Task<void>()> failing = []() -> QCoro::Task<void> {
        throw wendro::core::PlatformException(QStringLiteral("picker_busy"), QStringLiteral("busy"));
        // Never reached, but it makes the lambda a coroutine. The exception is then stored in the
        // task and thrown at the await, not out of the call that creates the task.
        co_return;
    };
    EXPECT_THROW(await(lifecycle->keepPresenceWhile(failing)), wendro::core::PlatformException);
    // Back at zero after a failure; a count left at one would make the lifecycle believe that an
    // operation is still going on.
    EXPECT_EQ(lifecycle->foregroundOperationCount(), 0);
}

// --- the receive switch ---------------------------------------------------------------------

TEST_F(LifecycleTest, SwitchingOffWhileInactiveOnlyStoresIt)
{
    auto lifecycle = make();
    await(lifecycle->setReceiveEnabled(false));
    EXPECT_FALSE(lifecycle->receiveEnabled());
    // The getter gives an optional, so this passes when false is really stored and fails when the
    // key is missing.
    EXPECT_EQ(prefs->getBool(receiveKey), false);
    EXPECT_TRUE(log->isEmpty());
    // The next start passes the stored switch.
    await(lifecycle->start());
    EXPECT_EQ(log->first(), QStringLiteral("startPresence build-host linux off"));
}

TEST_F(LifecycleTest, SwitchingWhileActiveReachesTheRunningEngine)
{
    auto lifecycle = started();
    await(lifecycle->setReceiveEnabled(false));
    // The comparison with the full log rules out a restart: the running presence takes the new
    // value through a single call.
    EXPECT_EQ(*log, QStringList{QStringLiteral("setReceiveEnabled off")});
    EXPECT_EQ(prefs->getBool(receiveKey), false);
}

TEST_F(LifecycleTest, SwitchWaitsForThePendingStartBeforeTouchingTheEngine)
{
    auto lifecycle = make();
    repository->hold(QStringLiteral("startPresence"));
    auto starting = lifecycle->start();
    auto switching = lifecycle->setReceiveEnabled(false);
    // Lets the switch get as far as it can while the start is blocked, so that the missing call
    // below means waiting and not merely too little time.
    wendro::test::drainEvents();
    EXPECT_FALSE(log->contains(QStringLiteral("setReceiveEnabled off")));
    repository->release(QStringLiteral("startPresence"));
    await(std::move(starting));
    await(std::move(switching));
    EXPECT_EQ(log->last(), QStringLiteral("setReceiveEnabled off"));
}

struct RollbackCase {
    const char *title;
    // Empty asks for the stricter rollback: the key has to disappear again. Writing back the
    // default true would give the same switch but a different store.
    std::optional<bool> storedBefore;
};

void PrintTo(const RollbackCase &c, std::ostream *os) { *os << c.title; }

class Rollback : public LifecycleTest, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(Rollback, FailedEngineCallPutsTheSwitchAndItsPreferenceBack)
{
    if (GetParam().storedBefore)
        ASSERT_TRUE(await(prefs->setBool(receiveKey, *GetParam().storedBefore)));
    auto lifecycle = started();
    // With nothing stored this is true, the default, so the test switches off. With "off stored
    // before" it is false and the test switches on, so both directions are covered.
    const bool before = lifecycle->receiveEnabled();
    // Added after the start, so the failure meets a presence that is already active and the new
    // value has to be taken back.
    repository->failing.insert(QStringLiteral("setReceiveEnabled"));
    try {
        await(lifecycle->setReceiveEnabled(!before));
        ADD_FAILURE() << "the switch did not fail";
    } catch (const wendro::core::PlatformException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("setReceiveEnabled failed"));
    }
    EXPECT_EQ(lifecycle->receiveEnabled(), before);
    EXPECT_EQ(prefs->getBool(receiveKey), GetParam().storedBefore);
    // Tells a removed key from one that is still there with a value the getter does not return.
    EXPECT_EQ(prefs->containsKey(receiveKey), GetParam().storedBefore.has_value());
    // The reloaded file agrees.
    auto reloaded = await(PreferencesStore::load(prefs->filePath()));
    EXPECT_EQ(reloaded->getBool(receiveKey), GetParam().storedBefore);

    // The queue goes on with the next request.
    repository->failing.clear();
    // A failed request must not block those after it; otherwise this await would fail or never
    // finish.
    await(lifecycle->setReceiveEnabled(!before));
    EXPECT_EQ(lifecycle->receiveEnabled(), !before);
}

INSTANTIATE_TEST_SUITE_P(Switch, Rollback,
                         ::testing::Values(RollbackCase{"nothing stored before", std::nullopt},
                                           RollbackCase{"on stored before", true},
                                           RollbackCase{"off stored before", false}));

TEST_F(LifecycleTest, SwitchThatCannotBeStoredIsRolledBackAndNeverReachesTheEngine)
{
    auto lifecycle = started();
    breakPreferenceWrites();
    // Collects the switch as it reads at each change signal. The expected false, true shows that
    // the new value is visible before the write is tried and is taken back when the write fails.
    std::vector<bool> seen;
    QObject::connect(lifecycle.get(), &PeerPresenceLifecycle::receiveEnabledChanged, lifecycle.get(),
                     [&] { seen.push_back(lifecycle->receiveEnabled()); });
    EXPECT_THROW(await(lifecycle->setReceiveEnabled(false)), wendro::core::StateError);
    EXPECT_TRUE(lifecycle->receiveEnabled());
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    EXPECT_FALSE(log->contains(QStringLiteral("setReceiveEnabled off")));
}

TEST_F(LifecycleTest, SwitchRequestsRunInRequestOrder)
{
    auto lifecycle = started();
    repository->hold(QStringLiteral("setReceiveEnabled"));
    auto first = lifecycle->setReceiveEnabled(false);
    auto second = lifecycle->setReceiveEnabled(true);
    auto third = lifecycle->setReceiveEnabled(false);
    // The second and third request get time to store or call something out of turn; the single log
    // entry below shows that they wait behind the held first one.
    wendro::test::settleWrites(*prefs);
    EXPECT_EQ(*log, QStringList{QStringLiteral("setReceiveEnabled off")});
    // Also lets the second and third call through, because the gate is taken away for good.
    repository->release(QStringLiteral("setReceiveEnabled"));
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("setReceiveEnabled off"), QStringLiteral("setReceiveEnabled on"),
                                 QStringLiteral("setReceiveEnabled off")}));
    // The last request decides: after off, on, off the stored value is false.
    EXPECT_EQ(prefs->getBool(receiveKey), false);
}

// --- the device name ------------------------------------------------------------------------

struct StoredAliasCase {
    const char *title;
    // Written to the store as it stands, untrimmed and unchecked, so an invalid alias can be there
    // when the lifecycle first reads it.
    QString stored;
    QString hostName;
    QString expectedName;
    // Checked twice: as the custom flag of the lifecycle and as the presence of the key, since a
    // refused alias has to leave the store.
    bool custom;
};

void PrintTo(const StoredAliasCase &c, std::ostream *os) { *os << c.title; }

class StoredAlias : public LifecycleTest, public ::testing::WithParamInterface<StoredAliasCase> {};

TEST_P(StoredAlias, FirstResolutionUsesAValidAliasElseRemovesItAndUsesTheHostName)
{
    ASSERT_TRUE(await(prefs->setString(aliasKey, GetParam().stored)));
    hostName = GetParam().hostName;
    auto lifecycle = make();
    await(lifecycle->start());
    EXPECT_EQ(lifecycle->deviceName(), GetParam().expectedName);
    EXPECT_EQ(lifecycle->aliasIsCustom(), GetParam().custom);
    // The announced name must be the resolved one. For "  Desk PC " the entry is "startPresence
    // Desk PC linux on", without the outer spaces.
    EXPECT_EQ(log->first(), QStringLiteral("startPresence %1 linux on").arg(GetParam().expectedName));
    EXPECT_EQ(prefs->containsKey(aliasKey), GetParam().custom);
}

// The letters are ASCII, one byte each in UTF-8, so 81 of them are one more than the 80 to which
// the last case cuts a host name of 100. An alias that is too long is refused as a whole, whereas
// a host name is shortened.
INSTANTIATE_TEST_SUITE_P(
    Names, StoredAlias,
    ::testing::Values(StoredAliasCase{"valid alias, trimmed", QStringLiteral("  Desk PC "), QStringLiteral("h"),
                                      QStringLiteral("Desk PC"), true},
                      StoredAliasCase{"81 bytes", QString(81, u'a'), QStringLiteral("build-host"),
                                      QStringLiteral("build-host"), false},
                      StoredAliasCase{"line break", QStringLiteral("Desk\nPC"), QStringLiteral("build-host"),
                                      QStringLiteral("build-host"), false},
                      StoredAliasCase{"blank, empty host name", QStringLiteral("   "), QString(), QStringLiteral("linux"),
                                      false},
                      StoredAliasCase{"blank, long host name", QString(), QString(100, u'h'), QString(80, u'h'),
                                      false}));

TEST_F(LifecycleTest, AliasOfAnotherTypeIsRemovedToo)
{
    // Puts a number under the key that should hold a string, so reading a string there gives no
    // usable alias.
    ASSERT_TRUE(await(prefs->setInt(aliasKey, 7)));
    auto lifecycle = make();
    await(lifecycle->start());
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("build-host"));
    EXPECT_FALSE(prefs->containsKey(aliasKey));
}

TEST_F(LifecycleTest, SavingTheHostNameAsAliasMakesItCustomAndRestartsPresence)
{
    auto lifecycle = started();
    // After trimming, the text equals the name already in use. The step still counts as a change
    // because the name was the system's before and is now the user's own choice.
    await(lifecycle->updateDeviceAlias(QStringLiteral("  build-host ")));
    EXPECT_TRUE(lifecycle->aliasIsCustom());
    EXPECT_EQ(prefs->getString(aliasKey), QStringLiteral("build-host"));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("stopPresence"), QStringLiteral("startPresence build-host linux on"),
                                 QStringLiteral("startBrowsing")}));

    // The same custom name again changes nothing.
    log->clear();
    await(lifecycle->updateDeviceAlias(QStringLiteral("build-host")));
    EXPECT_TRUE(log->isEmpty());

    // A new name is announced after a restart.
    await(lifecycle->updateDeviceAlias(QStringLiteral("Desk PC")));
    // Entry 0 is stopPresence, entry 1 the start with the new name, entry 2 startBrowsing.
    EXPECT_EQ(log->at(1), QStringLiteral("startPresence Desk PC linux on"));
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("Desk PC"));
}

TEST_F(LifecycleTest, AliasBeforePresenceIsWantedIsSavedWithoutStartingIt)
{
    auto lifecycle = make();
    await(lifecycle->updateDeviceAlias(QStringLiteral("Desk PC")));
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("Desk PC"));
    // Nobody has asked for presence yet, so a new name must not bring it up; the name waits for
    // the start below.
    EXPECT_TRUE(log->isEmpty());
    await(lifecycle->start());
    EXPECT_EQ(log->first(), QStringLiteral("startPresence Desk PC linux on"));
}

TEST_F(LifecycleTest, RefusedAliasFailsWithTheValidationMessageAndChangesNothing)
{
    auto lifecycle = started();
    // The tab stands between the words, so trimming the ends does not remove it and the check has
    // to refuse it.
    const QString input = QStringLiteral("Desk\tPC");
    try {
        await(lifecycle->updateDeviceAlias(input));
        ADD_FAILURE() << "the alias was accepted";
    } catch (const wendro::core::ArgumentError &e) {
        // Compared with the answer of the rules themselves, so the test keeps holding when their
        // wording changes.
        EXPECT_EQ(e.message(), DeviceAliasRules::validationError(input).value_or(QString()));
    }
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("build-host"));
    EXPECT_FALSE(prefs->containsKey(aliasKey));
    EXPECT_TRUE(log->isEmpty());
}

TEST_F(LifecycleTest, AliasThatCannotBeSavedIsAStateErrorAndKeepsTheName)
{
    auto lifecycle = started();
    breakPreferenceWrites();
    try {
        await(lifecycle->updateDeviceAlias(QStringLiteral("Desk PC")));
        ADD_FAILURE() << "the alias was saved";
    } catch (const wendro::core::StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("无法保存本机名称"));
    }
    // The name changes after a successful write and not before; otherwise the device would carry a
    // name that is lost at the next launch.
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("build-host"));
    EXPECT_FALSE(lifecycle->aliasIsCustom());
    EXPECT_TRUE(log->isEmpty());
}

TEST_F(LifecycleTest, RestoringTheSystemNameRemovesTheAliasAndRestarts)
{
    // Stored before started(), so the first resolution already takes the alias and there is
    // something to restore from.
    ASSERT_TRUE(await(prefs->setString(aliasKey, QStringLiteral("Desk PC"))));
    auto lifecycle = started();
    EXPECT_TRUE(lifecycle->aliasIsCustom());
    await(lifecycle->restoreSystemDeviceName());
    EXPECT_FALSE(prefs->containsKey(aliasKey));
    EXPECT_FALSE(lifecycle->aliasIsCustom());
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("build-host"));
    EXPECT_EQ(*log, (QStringList{QStringLiteral("stopPresence"), QStringLiteral("startPresence build-host linux on"),
                                 QStringLiteral("startBrowsing")}));
}

TEST_F(LifecycleTest, RestoreThatCannotRemoveTheAliasIsAStateError)
{
    ASSERT_TRUE(await(prefs->setString(aliasKey, QStringLiteral("Desk PC"))));
    auto lifecycle = started();
    breakPreferenceWrites();
    try {
        await(lifecycle->restoreSystemDeviceName());
        ADD_FAILURE() << "the alias was removed";
    } catch (const wendro::core::StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("无法恢复系统名称"));
    }
    // The key could not be removed, so the lifecycle stays with the alias and agrees with what the
    // store still holds.
    EXPECT_TRUE(lifecycle->aliasIsCustom());
    EXPECT_EQ(lifecycle->deviceName(), QStringLiteral("Desk PC"));
}

// --- shutdown -------------------------------------------------------------------------------

TEST_F(LifecycleTest, DisposalDisposesTheRepositoryThenRunsTheShutdownSequence)
{
    auto lifecycle = started();
    await(lifecycle->disposeLifecycle());
    // Active presence is not stopped step by step first: no stopPresence or stopBrowsing comes
    // before the repository's dispose.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("dispose"), QStringLiteral("disposeAllServices")}));
    EXPECT_FALSE(lifecycle->active());
    EXPECT_TRUE(lifecycle->isDisposed());
}

TEST_F(LifecycleTest, ShutdownSequenceRunsAlsoWhenTheRepositoryDisposeFails)
{
    auto lifecycle = started();
    repository->failing.insert(QStringLiteral("dispose"));
    try {
        await(lifecycle->disposeLifecycle());
        ADD_FAILURE() << "the repository's failure was lost";
    } catch (const wendro::core::PlatformException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("dispose failed"));
    }
    // The failure is passed on after the sequence has run, not in its place; leaving early would
    // keep the other services open.
    EXPECT_EQ(*log, (QStringList{QStringLiteral("dispose"), QStringLiteral("disposeAllServices")}));
}

TEST_F(LifecycleTest, FailureOfTheShutdownSequenceReachesTheCaller)
{
    auto lifecycle = started();
    sequenceFails = true;
    EXPECT_THROW(await(lifecycle->disposeLifecycle()), wendro::core::StateError);
    EXPECT_EQ(*log, (QStringList{QStringLiteral("dispose"), QStringLiteral("disposeAllServices")}));
}

TEST_F(LifecycleTest, DisposalRunsOnceWhicheverWayItIsTriggered)
{
    auto lifecycle = started();
    // Keeps the first disposal open, so the triggers below meet one that is under way.
    repository->hold(QStringLiteral("dispose"));
    // Starts the disposal through the state signal, which gives back no task; the test follows it
    // through the log and the two tasks below.
    appLifecycle->report(AppLifecycleState::detached);
    auto closing = lifecycle->onClose();
    auto again = lifecycle->disposeLifecycle();
    wendro::test::drainEvents();
    EXPECT_EQ(*log, QStringList{QStringLiteral("dispose")});
    repository->release(QStringLiteral("dispose"));
    // The later triggers complete once the first disposal has ended.
    await(std::move(closing));
    await(std::move(again));
    // Covers the remaining case, a request made when the disposal is already over. It completes
    // without new entries.
    await(lifecycle->disposeLifecycle());
    EXPECT_EQ(*log, (QStringList{QStringLiteral("dispose"), QStringLiteral("disposeAllServices")}));
}

TEST_F(LifecycleTest, DisposalWaitsForTheRunningStartAndDoesNotRepeatItsFailure)
{
    auto lifecycle = make();
    repository->hold(QStringLiteral("startPresence"));
    // Together with the hold this makes a start that blocks first and throws on release, so the
    // disposal can be asked for in between.
    repository->failing.insert(QStringLiteral("startPresence"));
    auto starting = lifecycle->start();
    auto disposing = lifecycle->disposeLifecycle();
    wendro::test::drainEvents();
    // The repository must not be disposed while its startPresence is still running, so no dispose
    // entry may be here yet.
    EXPECT_EQ(*log, QStringList{QStringLiteral("startPresence build-host linux on")});
    repository->release(QStringLiteral("startPresence"));
    // The same failure reaches two callers, the one that asked for the start and the one that
    // asked for the disposal, so each task is awaited with its own expectation.
    EXPECT_THROW(await(std::move(starting)), wendro::core::PlatformException);
    // The run's failure is reported after the remaining steps have run.
    EXPECT_THROW(await(std::move(disposing)), wendro::core::PlatformException);
    EXPECT_EQ(*log, (QStringList{QStringLiteral("startPresence build-host linux on"), QStringLiteral("dispose"),
                                 QStringLiteral("disposeAllServices")}));
}

// A receive switch queued behind one still being stored gets its turn after the lifecycle went
// away: it touches nothing of it and asks the presence repository nothing.
TEST_F(LifecycleTest, AReceiveSwitchWhoseTurnComesAfterTheLifecycleWentAwayDoesNothing)
{
    auto lifecycle = started();
    std::weak_ptr<PeerPresenceLifecycle> watched = lifecycle;
    auto first = lifecycle->setReceiveEnabled(false);
    auto second = lifecycle->setReceiveEnabled(true);
    lifecycle.reset();
    // The test holds the only reference it knows of, so this fails if a pending switch keeps the
    // lifecycle alive through a shared pointer of its own.
    ASSERT_TRUE(watched.expired());
    // The tasks must still come to an end; a caller awaiting a switch would otherwise hang once
    // the lifecycle is gone.
    EXPECT_TRUE(wendro::test::spinUntil([&] { return first.isReady() && second.isReady(); }));
    wendro::test::drainEvents();
    // Both switches are checked: the first was still being stored when the lifecycle went away,
    // the second had not had its turn.
    EXPECT_FALSE(log->contains(QStringLiteral("setReceiveEnabled on")));
    EXPECT_FALSE(log->contains(QStringLiteral("setReceiveEnabled off")));
}

TEST_F(LifecycleTest, AfterShutdownRequestsCompleteAtOnceAndForegroundOperationsStillRun)
{
    auto lifecycle = started();
    await(lifecycle->disposeLifecycle());
    log->clear();
    // The awaits return normally, so late callers need no check for a finished shutdown, and the
    // empty log below shows that presence is not brought back.
    await(lifecycle->start());
    await(lifecycle->restart());
    appLifecycle->report(AppLifecycleState::resumed);
    wendro::test::drainEvents();
    EXPECT_TRUE(log->isEmpty());
    bool ran = false;
    std::function<QCoro::Task<void>()> action = [&]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    // The action belongs to the caller and does not depend on presence, so it must run even when
    // there is nothing left to keep running.
    await(lifecycle->keepPresenceWhile(action));
    EXPECT_TRUE(ran);
}

} // namespace
