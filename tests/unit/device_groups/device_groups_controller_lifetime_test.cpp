// The device groups page's controller destroyed (or closed, then destroyed) at each wait of its
// operations: the first load at every store call it makes, a selection's member load, and each
// change at its write and at the reload that follows it. Every store call waits at a gate; the
// controller goes away while the operation waits at its step, the gates open, and nothing may
// crash or touch the freed controller (the address sanitizer sees it), no toast is shown for a
// page that is gone, and every operation still ends.
#include "modules/device_groups/controllers/device_groups_controller.h"

#include "device_groups_test_support.h"
#include "shell/custom_toast.h"
#include "support/async_test.h"
#include "support/gate.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

using namespace wendro;
using namespace wendro::device_groups;
using test::runEventsFor;
using test::spinUntil;

namespace {

enum class Step { initialize, damaged, groups, known, members, write, upsert };
constexpr std::size_t kSteps = 7;

// The store in memory: the default group with one member and an "office" group, every call
// waiting at its step's gate. Writes change nothing; each is counted.
class GatedStore : public DeviceGroupRepository {
public:
    std::array<test::Gate, kSteps> gates;
    // The calls that reached each step's gate.
    std::array<int, kSteps> reached{};
    // The calls that passed it and ended.
    int ended = 0;

    test::Gate &gate(Step step) { return gates[std::size_t(step)]; }
    int reachedAt(Step step) const { return reached[std::size_t(step)]; }
    int started() const
    {
        int total = 0;
        for (int count : reached)
            total += count;
        return total;
    }
    void openAll()
    {
        for (test::Gate &g : gates)
            g.open();
    }

    QCoro::Task<void> initialize() override { co_await pass(Step::initialize); }
    QCoro::Task<std::optional<QString>> takeDamagedFileMovedAside() override
    {
        co_await pass(Step::damaged);
        co_return std::nullopt;
    }
    QCoro::Task<QList<DeviceGroup>> loadGroups() override
    {
        co_await pass(Step::groups);
        co_return QList<DeviceGroup>{group(QString::fromLatin1(DeviceGroup::kDefaultId), QStringLiteral("Default"), 1),
                                     group(QStringLiteral("office"), QStringLiteral("Office"), 0)};
    }
    QCoro::Task<QList<KnownDevice>> loadKnownDevices() override
    {
        co_await pass(Step::known);
        co_return QList<KnownDevice>{desk()};
    }
    QCoro::Task<QList<DeviceGroupMember>> loadMembers(QString groupId) override
    {
        co_await pass(Step::members);
        QList<DeviceGroupMember> members;
        if (groupId == QLatin1String(DeviceGroup::kDefaultId))
            members.append({desk(), QDateTime::fromMSecsSinceEpoch(1'700'000'000'000)});
        co_return members;
    }
    QCoro::Task<DeviceGroup> createGroup(QString name) override
    {
        co_await pass(Step::write);
        co_return group(QStringLiteral("made"), name, 0);
    }
    QCoro::Task<void> renameGroup(QString, QString) override { co_await pass(Step::write); }
    QCoro::Task<void> deleteGroup(QString) override { co_await pass(Step::write); }
    QCoro::Task<void> addMembers(QString, QStringList) override { co_await pass(Step::write); }
    QCoro::Task<void> removeMember(QString, QString) override { co_await pass(Step::write); }
    QCoro::Task<void> upsertNearbyDevices(QList<peer_transfer::NearbyPeer>) override { co_await pass(Step::upsert); }
    QCoro::Task<void> importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity>) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
    bool changesOpen() const override { return true; }

    static KnownDevice desk()
    {
        KnownDevice device;
        device.deviceId = test::deviceIdOf('d');
        device.publicKey = test::keyOf('d');
        device.displayName = QStringLiteral("Desk");
        device.platform = peer_transfer::PeerPlatform::windows;
        device.firstSeenAt = device.lastSeenAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        return device;
    }

private:
    static DeviceGroup group(QString id, QString name, int members)
    {
        DeviceGroup made;
        made.id = std::move(id);
        made.name = std::move(name);
        made.isDefault = made.id == QLatin1String(DeviceGroup::kDefaultId);
        made.memberCount = members;
        made.createdAt = made.updatedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        return made;
    }
    QCoro::Task<void> pass(Step step)
    {
        ++reached[std::size_t(step)];
        struct End {
            int &ended;
            ~End() { ++ended; }
        } end{ended};
        co_await gate(step).pass();
    }
};

struct Fixture {
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    std::shared_ptr<test::HandFedPresence> presence = std::make_shared<test::HandFedPresence>();
    std::unique_ptr<DeviceGroupsController> controller = std::make_unique<DeviceGroupsController>(store, presence);
    // The operation the test itself awaits, when the case has one.
    std::optional<QCoro::Task<void>> pending;

    // Started, with its first load ended and a device online.
    void startAndLoad()
    {
        controller->onStart();
        ASSERT_TRUE(spinUntil([&] { return !controller->isLoading() && controller->members().size() == 1; }));
        presence->deliver({test::nearbyPeer(test::deviceIdOf('e'), QStringLiteral("Laptop"))});
        ASSERT_TRUE(spinUntil([&] { return controller->onlinePeers().size() == 1; }));
    }
    // Holds the step's calls from now on and runs the operation until one waits there.
    void holdAt(Step step, const std::function<void()> &operation)
    {
        const int before = store->reachedAt(step);
        store->gate(step).close();
        operation();
        ASSERT_TRUE(spinUntil([&] { return store->reachedAt(step) > before; })) << "the operation reaches its step";
    }
    // A change the test awaits.
    void keep(QCoro::Task<bool> change)
    {
        pending = [](QCoro::Task<bool> change) -> QCoro::Task<void> { co_await std::move(change); }(std::move(change));
    }
};

struct DestroyedCase {
    const char *name;
    // Starts the operation and waits until it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
};

struct DestroyedParam {
    DestroyedCase operation;
    // Closed before it is destroyed.
    bool closeFirst;
};

class DeviceGroupsControllerDestroyedTest : public testing::TestWithParam<DestroyedParam> {};

TEST_P(DeviceGroupsControllerDestroyedTest, AtEachWaitNothingCrashesNothingShowsAndEveryOperationEnds)
{
    const DestroyedParam &param = GetParam();
    Fixture f;
    param.operation.reach(f);
    if (testing::Test::HasFatalFailure())
        return;
    if (f.pending)
        ASSERT_FALSE(f.pending->isReady()) << "the operation waits at its step";

    if (param.closeFirst)
        test::await(f.controller->onClose());
    const int toasts = shell::CustomToast::instance().generation();
    f.controller.reset();
    EXPECT_TRUE(!f.presence->writer || f.presence->cancelled()) << "the nearby list is let go of";
    f.store->openAll();
    runEventsFor(50);
    if (f.pending)
        EXPECT_TRUE(spinUntil([&] { return f.pending->isReady(); })) << "the operation never ended";
    EXPECT_TRUE(spinUntil([&] { return f.store->ended == f.store->started(); })) << "a store call never ended";
    EXPECT_EQ(shell::CustomToast::instance().generation(), toasts) << "a page that is gone shows nothing";
}

const DestroyedCase kCases[] = {
    {"FirstLoadAtOpening", [](Fixture &f) { f.holdAt(Step::initialize, [&] { f.controller->onStart(); }); }},
    {"FirstLoadAtTheDamagedFile", [](Fixture &f) { f.holdAt(Step::damaged, [&] { f.controller->onStart(); }); }},
    {"FirstLoadAtTheGroups", [](Fixture &f) { f.holdAt(Step::groups, [&] { f.controller->onStart(); }); }},
    {"FirstLoadAtTheKnownDevices", [](Fixture &f) { f.holdAt(Step::known, [&] { f.controller->onStart(); }); }},
    {"FirstLoadAtTheMembers", [](Fixture &f) { f.holdAt(Step::members, [&] { f.controller->onStart(); }); }},
    // A reload queued behind a held one gets its turn only after the controller went away.
    {"QueuedReloadsWhoseTurnComesLater",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::groups, [&] {
             f.controller->requestReload();
             f.controller->requestReload();
             f.pending = f.controller->reload();
         });
     }},
    {"SelectionAtItsMembers",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::members, [&] { f.pending = f.controller->selectGroup(QStringLiteral("office")); });
     }},
    {"CreateAtItsWrite",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::write, [&] { f.keep(f.controller->createGroup(QStringLiteral("Made"))); });
     }},
    {"CreateAtItsReload",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::groups, [&] { f.keep(f.controller->createGroup(QStringLiteral("Made"))); });
     }},
    {"RenameAtItsWrite",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::write, [&] { f.keep(f.controller->renameSelectedGroup(QStringLiteral("Renamed"))); });
     }},
    {"DeleteAtItsWrite",
     [](Fixture &f) {
         f.startAndLoad();
         test::await(f.controller->selectGroup(QStringLiteral("office")));
         f.holdAt(Step::write, [&] { f.keep(f.controller->deleteSelectedGroup()); });
     }},
    {"DeleteAtItsReload",
     [](Fixture &f) {
         f.startAndLoad();
         test::await(f.controller->selectGroup(QStringLiteral("office")));
         f.holdAt(Step::known, [&] { f.keep(f.controller->deleteSelectedGroup()); });
     }},
    {"RemoveMemberAtItsWrite",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::write, [&] { f.controller->requestRemoveMember(GatedStore::desk().deviceId); });
     }},
    {"RemoveMemberAtItsReload",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::members, [&] { f.controller->requestRemoveMember(GatedStore::desk().deviceId); });
     }},
    // The online device is stored first, then added.
    {"AddDevicesAtStoringTheOnlineOne",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::upsert, [&] { f.keep(f.controller->addDevices({test::deviceIdOf('e')})); });
     }},
    {"AddDevicesAtItsWrite",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::write, [&] { f.keep(f.controller->addDevices({test::deviceIdOf('e')})); });
     }},
    {"AddDevicesAtItsReload",
     [](Fixture &f) {
         f.startAndLoad();
         f.holdAt(Step::initialize, [&] { f.controller->requestAddDevices({test::deviceIdOf('e')}); });
     }},
};

std::vector<DestroyedParam> params()
{
    std::vector<DestroyedParam> all;
    for (bool closeFirst : {false, true}) {
        for (const DestroyedCase &operation : kCases)
            all.push_back({operation, closeFirst});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceGroupsControllerDestroyedTest, testing::ValuesIn(params()),
                         [](const testing::TestParamInfo<DestroyedParam> &info) {
                             return std::string(info.param.closeFirst ? "Closed" : "Destroyed") + info.param.operation.name;
                         });

} // namespace
