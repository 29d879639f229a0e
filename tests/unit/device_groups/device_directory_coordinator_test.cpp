#include "device_groups_test_support.h"

#include "core/preferences_store.h"
#include "modules/device_groups/services/device_directory_coordinator.h"

using namespace wendro;
using namespace wendro::device_groups;
using peer_transfer::NearbyPeer;
using peer_transfer::PeerPlatform;
using wendro::test::await;
using wendro::test::deviceIdOf;
using wendro::test::nearbyPeer;
using HandFedPresence = wendro::test::HandFedPresence;

namespace {

// Records every call as a line; writes can be held at a gate and made to fail.
class RecordingRepository : public DeviceGroupRepository {
public:
    QStringList calls;
    std::optional<channel::OneShotEvent> gate;
    bool failInitialize = false;
    bool failUpserts = false;

    QCoro::Task<void> initialize() override
    {
        calls.append(QStringLiteral("initialize"));
        if (failInitialize)
            throw core::StateError(QStringLiteral("cannot open"));
        co_return;
    }
    QCoro::Task<void> importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity> identities) override
    {
        QStringList names;
        for (const auto &identity : identities)
            names.append(identity.displayName);
        calls.append(QStringLiteral("import ") + names.join(u','));
        co_return;
    }
    QCoro::Task<void> upsertNearbyDevices(QList<NearbyPeer> peers) override
    {
        QStringList names;
        for (const NearbyPeer &peer : peers)
            names.append(peer.displayName + QLatin1Char('/') + peer_transfer::peerPlatformName(peer.platform));
        calls.append(QStringLiteral("upsert ") + names.join(u','));
        if (gate) {
            channel::OneShotEvent held = *gate;
            co_await held;
        }
        calls.append(QStringLiteral("upsert done"));
        if (failUpserts)
            throw DeviceGroupFailure(DeviceGroupFailureCode::identityMismatch, QStringLiteral("mismatch"));
    }
    QCoro::Task<QList<DeviceGroup>> loadGroups() override { co_return {}; }
    QCoro::Task<QList<KnownDevice>> loadKnownDevices() override { co_return {}; }
    QCoro::Task<QList<DeviceGroupMember>> loadMembers(QString) override { co_return {}; }
    QCoro::Task<DeviceGroup> createGroup(QString) override { co_return {}; }
    QCoro::Task<void> renameGroup(QString, QString) override { co_return; }
    QCoro::Task<void> deleteGroup(QString) override { co_return; }
    QCoro::Task<void> addMembers(QString, QStringList) override { co_return; }
    QCoro::Task<void> removeMember(QString, QString) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
    bool changesOpen() const override { return true; }
};

class CoordinatorTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::ManualClock clock;
    std::shared_ptr<RecordingRepository> repository = std::make_shared<RecordingRepository>();
    std::shared_ptr<HandFedPresence> presence = std::make_shared<HandFedPresence>();
    std::shared_ptr<peer_transfer::PeerTrustStore> trustStore;
    std::unique_ptr<DeviceDirectoryCoordinator> coordinator;

    void SetUp() override
    {
        auto preferences = await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
        trustStore = std::make_shared<peer_transfer::PeerTrustStore>(
            preferences, [](QString, QByteArray) -> QCoro::Task<bool> { co_return true; },
            [now = clock.now] { return now->toMSecsSinceEpoch(); });
        coordinator = std::make_unique<DeviceDirectoryCoordinator>(repository, trustStore, presence, clock.function());
    }
    void TearDown() override
    {
        if (coordinator)
            await(coordinator->dispose());
    }
    void startAndSettle()
    {
        coordinator->start();
        await(coordinator->idle());
        repository->calls.clear();
    }
    // Delivers one list and waits until every write it queued has ended.
    void see(QList<NearbyPeer> peers)
    {
        presence->deliver(std::move(peers));
        test::drainEvents();
        await(coordinator->idle());
    }
    QStringList upserts() const
    {
        QStringList out;
        for (const QString &call : repository->calls) {
            if (call.startsWith(QStringLiteral("upsert ")) && call != QStringLiteral("upsert done"))
                out.append(call);
        }
        return out;
    }
};

const QString kDesk = deviceIdOf('a');
const QString kPhone = deviceIdOf('b');

TEST_F(CoordinatorTest, StartImportsTheAcceptedPeersBeforeTheFirstNearbyListAndOnlyOnce)
{
    await(trustStore->markAccepted(nearbyPeer(kDesk, QStringLiteral("Desk"))));
    clock.advanceMs(1000);
    await(trustStore->markAccepted(nearbyPeer(kPhone, QStringLiteral("Phone"))));

    coordinator->start();
    coordinator->start();
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    test::drainEvents();
    await(coordinator->idle());
    EXPECT_EQ(repository->calls, (QStringList{QStringLiteral("initialize"), QStringLiteral("import Phone,Desk"),
                                              QStringLiteral("upsert Desk/windows"), QStringLiteral("upsert done")}));
    EXPECT_EQ(presence->subscriptions, 1);
    EXPECT_TRUE(coordinator->isStarted());
}

TEST_F(CoordinatorTest, AFailedImportLeavesNearbyDevicesStored)
{
    repository->failInitialize = true;
    coordinator->start();
    see({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    EXPECT_EQ(repository->calls,
              (QStringList{QStringLiteral("initialize"), QStringLiteral("upsert Desk/windows"), QStringLiteral("upsert done")}));
}

// The five-minute rule against a hand-moved clock: each row moves the clock, then delivers a list.
struct Sighting {
    qint64 afterMs;
    QList<NearbyPeer> peers;
    // The write it causes; empty for none.
    const char *written;
};

TEST_F(CoordinatorTest, AnUnchangedPeerIsWrittenAgainOnlyAfterFiveMinutesAChangedOneAtOnce)
{
    startAndSettle();
    const NearbyPeer desk = nearbyPeer(kDesk, QStringLiteral("Desk"));
    const NearbyPeer phone = nearbyPeer(kPhone, QStringLiteral("Phone"), PeerPlatform::android);
    const NearbyPeer deskUpper = nearbyPeer(kDesk.toUpper(), QStringLiteral("Desk"));
    const std::vector<Sighting> rows = {
        {0, {desk}, "upsert Desk/windows"},
        {3000, {desk}, ""},
        {3000, {deskUpper}, ""},
        {3000, {desk, phone}, "upsert Phone/android"},
        {290'000, {desk, phone}, ""},
        // Five minutes after the first write of Desk exactly; Phone's are not up yet.
        {999, {desk, phone}, ""},
        {1, {desk, phone}, "upsert Desk/windows"},
        {2000, {nearbyPeer(kDesk, QStringLiteral("Desk 2")), phone}, "upsert Desk 2/windows"},
        {1000, {nearbyPeer(kDesk, QStringLiteral("Desk 2"), PeerPlatform::linux)}, "upsert Desk 2/linux"},
        {1000, {nearbyPeer(kDesk, QStringLiteral("Desk 2"), PeerPlatform::linux)}, ""},
        {0, {}, ""},
        {4999, {phone}, ""},
        {1, {phone}, "upsert Phone/android"},
    };
    int row = 0;
    for (const Sighting &s : rows) {
        clock.advanceMs(s.afterMs);
        repository->calls.clear();
        see(s.peers);
        const QStringList expected = s.written[0] ? QStringList{QString::fromUtf8(s.written)} : QStringList{};
        EXPECT_EQ(upserts(), expected) << "row " << row;
        ++row;
    }
}

TEST_F(CoordinatorTest, TheSecondOfTwoListsFindsThePeerQueuedWhileTheFirstWriteWaits)
{
    startAndSettle();
    channel::OneShotEvent gate;
    repository->gate = gate;
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    test::drainEvents();
    EXPECT_EQ(repository->calls, QStringList{QStringLiteral("upsert Desk/windows")}) << "the first write is held";
    gate.set({});
    await(coordinator->idle());
    EXPECT_EQ(upserts(), QStringList{QStringLiteral("upsert Desk/windows")});
}

TEST_F(CoordinatorTest, AFailedWriteIsLoggedTheNextStepStillRunsAndTheSamePeerWaitsFiveMinutes)
{
    startAndSettle();
    repository->failUpserts = true;
    see({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    see({nearbyPeer(kPhone, QStringLiteral("Phone"))});
    EXPECT_EQ(upserts(), (QStringList{QStringLiteral("upsert Desk/windows"), QStringLiteral("upsert Phone/windows")}));
    repository->calls.clear();
    clock.advanceMs(DeviceDirectoryCoordinator::kRewriteAfterMs - 1);
    see({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    EXPECT_TRUE(upserts().isEmpty());
    clock.advanceMs(1);
    see({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    EXPECT_EQ(upserts(), QStringList{QStringLiteral("upsert Desk/windows")});
}

TEST_F(CoordinatorTest, DisposeAwaitsTheRunningWriteSkipsTheQueuedOnesAndIgnoresLaterLists)
{
    startAndSettle();
    channel::OneShotEvent gate;
    repository->gate = gate;
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    presence->deliver({nearbyPeer(kPhone, QStringLiteral("Phone"))});
    test::drainEvents();
    ASSERT_EQ(repository->calls, QStringList{QStringLiteral("upsert Desk/windows")});

    bool disposed = false;
    core::runDetached(
        [](DeviceDirectoryCoordinator *c, bool *done) -> QCoro::Task<void> {
            co_await c->dispose();
            *done = true;
        }(coordinator.get(), &disposed),
        QStringLiteral("test.dispose"));
    test::drainEvents();
    EXPECT_FALSE(disposed) << "the running write is awaited";
    EXPECT_TRUE(presence->cancelled()) << "the nearby stream was let go";
    gate.set({});
    ASSERT_TRUE(test::spinUntil([&] { return disposed; }));
    EXPECT_EQ(repository->calls, (QStringList{QStringLiteral("upsert Desk/windows"), QStringLiteral("upsert done")}))
        << "the queued write of Phone never ran";
    EXPECT_TRUE(coordinator->isDisposed());

    // Nothing more: a start after dispose does nothing, a second dispose returns at once.
    coordinator->start();
    await(coordinator->dispose());
    EXPECT_EQ(presence->subscriptions, 1);
    EXPECT_EQ(repository->calls.size(), 2);
}

TEST_F(CoordinatorTest, AStreamFailureIsLoggedAndNothingSubscribesAgain)
{
    startAndSettle();
    presence->fail();
    test::drainEvents();
    EXPECT_EQ(presence->subscriptions, 1);
    EXPECT_NO_THROW(await(coordinator->dispose()));
    EXPECT_TRUE(repository->calls.isEmpty());
}

TEST_F(CoordinatorTest, ACoordinatorDestroyedWithAWriteHeldLeavesItToFinishAlone)
{
    startAndSettle();
    channel::OneShotEvent gate;
    repository->gate = gate;
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    presence->deliver({nearbyPeer(kPhone, QStringLiteral("Phone"))});
    test::drainEvents();
    coordinator.reset();
    gate.set({});
    test::drainEvents();
    EXPECT_EQ(repository->calls, (QStringList{QStringLiteral("upsert Desk/windows"), QStringLiteral("upsert done")}));
}

} // namespace
