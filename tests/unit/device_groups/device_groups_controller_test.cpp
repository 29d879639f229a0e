/*
 * Drives the device groups controller over a real SQLite store, with nearby devices delivered by
 * hand, and checks its state, its toasts and the order of its loads. The controller reaches the
 * store through `repository`, whose gates can hold a write or a load halfway, while tests that
 * need a change from outside write straight to `file`. Data is usually stored first, then start()
 * runs the first load, and settle() ends the queued loads before state is read. Toasts come from
 * one shared instance, so a ToastWatch has to be made right before the step it watches. The last
 * test takes the controller through the service registry and the release of its route instead.
 */
#include "device_groups_test_support.h"

#include "l10n/date_patterns.h"
#include "modules/device_groups/bindings/device_groups_binding.h"
#include "modules/device_groups/controllers/device_groups_controller.h"
#include "shell/app_route.h"
#include "shell/custom_toast.h"

#include <functional>

using namespace wendro;
using namespace wendro::device_groups;
using peer_transfer::NearbyPeer;
using peer_transfer::PeerAvailability;
using peer_transfer::PeerPlatform;
using wendro::test::await;
using wendro::test::deviceIdOf;
using wendro::test::nearbyPeer;

namespace {

// The controller keys devices by the lower-case id. Tests pass kDesk.toUpper() or kPhone.toUpper()
// to stand for the same device spelled differently.
const QString kDesk = deviceIdOf('a');
const QString kPhone = deviceIdOf('b');
const QString kLaptop = deviceIdOf('c');

// The last toast, and whether one came since the fixture last looked.
struct ToastWatch {
    // Read when the watch is constructed, so a toast shown before that does not count. The toast
    // instance outlives a single test, and comparing its message alone could match one left by an
    // earlier step.
    int generation = shell::CustomToast::instance().generation();
    bool arrived() const { return shell::CustomToast::instance().generation() != generation; }
    // A null string when nothing came. QString compares null and empty as equal, so a table row
    // whose toast is "" passes exactly when no text was shown.
    QString message() const { return arrived() ? shell::CustomToast::instance().message() : QString(); }
    // Reads the current toast without asking whether it is new, so check arrived() or message()
    // before relying on it.
    shell::CustomToast::Kind kind() const { return shell::CustomToast::instance().kind(); }
};

// What a refused change must leave as it was.
struct StateSnapshot {
    // Lists compare element by element in their order, so a mere reordering of groups or members
    // also counts as a change.
    QList<DeviceGroup> groups;
    QList<DeviceGroupMember> members;
    // No value means that nothing is selected, which is the state after a first load that failed.
    std::optional<QString> selected;
    bool operator==(const StateSnapshot &) const = default;
};

// Public, so that the tables' checks can read it.
class ControllerTest : public test::DeviceGroupFileFixture {
public:
    test::LanguageScope language;
    // The store itself, without gates. Writing here while a controller runs looks to it like a
    // change made by someone else.
    std::shared_ptr<SqliteDeviceGroupRepository> file;
    // Wraps `file` and is what the controller is given. An engaged gate holds the matching call
    // until the gate is set; the counters record how many loads were begun and how many ran
    // together.
    std::shared_ptr<test::GatedRepository> repository;
    std::shared_ptr<test::HandFedPresence> presence = std::make_shared<test::HandFedPresence>();
    // Stays null until start(), so that a test can fill the store, swap the repository or change
    // the language before the first load.
    std::unique_ptr<DeviceGroupsController> controller;

    void SetUp() override
    {
        language.english();
        file = open();
        repository = std::make_shared<test::GatedRepository>(file);
    }
    void TearDown() override
    {
        // Closes before deleting, and both before the store is disposed, so the controller does
        // not lose its store while still open. The pointer is null in a test that deletes the
        // controller itself.
        if (controller)
            await(controller->onClose());
        controller.reset();
        await(file->dispose());
        test::drainEvents();
    }

    // A started controller whose first load has ended.
    DeviceGroupsController &start()
    {
        // Uses whatever `repository` holds at this moment. A test that wants another store has to
        // replace the repository before calling this, and to close and reset an earlier controller
        // first.
        controller = std::make_unique<DeviceGroupsController>(repository, presence);
        controller->onStart();
        settle();
        return *controller;
    }
    // Every queued load, and those the change events queue, have ended.
    void settle()
    {
        // The first drain lets pending change events queue their loads. The awaited reload then
        // takes its turn behind those, and the last drain delivers what these loads posted. With a
        // load held at a closed gate the await would not end, so open or remove the gate first.
        test::drainEvents();
        await(controller->reload());
        test::drainEvents();
    }
    StateSnapshot snapshot() const
    {
        return {controller->groups(), controller->members(), controller->selectedGroupId()};
    }
    // Compares the stored name exactly, case included, and gives an empty string when no group has
    // it. A lookup of "Lab" therefore also proves that "  Lab  " was trimmed.
    QString groupIdNamed(const QString &name) const
    {
        for (const DeviceGroup &group : controller->groups()) {
            if (group.name == name)
                return group.id;
        }
        return {};
    }
    // Goes around the gated repository, so a closed write gate does not hold it.
    void storeDevices(QList<NearbyPeer> peers) { await(file->upsertNearbyDevices(std::move(peers))); }
    // The damaged files moved aside beside the store's file, without their -wal and -shm companions.
    QStringList movedAsideFiles() const
    {
        QStringList names = QDir(QFileInfo(path()).absolutePath())
                                .entryList({QStringLiteral("device_groups.sqlite3.damaged-*")}, QDir::Files);
        // The pattern ends in a wildcard and so matches the companions too, since their suffix
        // follows the damaged file's name. Without this step one moved database could count as up
        // to three files.
        names.removeIf([](const QString &name) {
            return name.endsWith(QStringLiteral("-wal")) || name.endsWith(QStringLiteral("-shm"));
        });
        return names;
    }
    // Stored names in the controller's own order, so comparing the whole list checks the sorting
    // as well as the content.
    QStringList memberNames() const
    {
        QStringList names;
        for (const DeviceGroupMember &member : controller->members())
            names.append(member.device.displayName);
        return names;
    }
};

} // namespace

// Nothing is written beforehand: the default group comes from the store's own first opening. The
// single presence subscription shows that starting and reloading do not subscribe twice.
TEST_F(ControllerTest, FirstLoadSelectsTheDefaultGroupWithNoMembers)
{
    start();
    ASSERT_EQ(controller->groups().size(), 1);
    EXPECT_EQ(controller->groups().first().id, QStringLiteral("default"));
    EXPECT_EQ(controller->selectedGroupId(), QStringLiteral("default"));
    EXPECT_TRUE(controller->members().isEmpty());
    EXPECT_FALSE(controller->isLoading());
    EXPECT_FALSE(controller->errorMessage().has_value());
    EXPECT_EQ(controller->groupsModel()->count(), 1);
    EXPECT_EQ(presence->subscriptions, 1);
}

// Each change the page offers, its toast in both languages and what it leaves behind.
struct ChangeCase {
    // Used as the test's name suffix, so it has to be unique in the table and made of letters,
    // digits or underscores, as GoogleTest demands.
    const char *name;
    // The language is switched after the setup and before the change, so the toast has to be
    // worded in the language current when the change is made.
    bool chinese;
    // Passes on the controller's own task for the test to await; the lambda is not a coroutine
    // itself, so nothing depends on its lifetime.
    std::function<QCoro::Task<bool>(DeviceGroupsController &)> change;
    const char *toast;
    // Runs after the reloads have settled and reads the fixture's members directly, which is why
    // they are public.
    std::function<void(ControllerTest &)> check;
};

class ChangeTable : public ControllerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTable, MakesTheChangeAndShowsItsSuccessToast)
{
    const ChangeCase &c = GetParam();
    // Desk becomes a member below, while Phone is stored but stays outside the group, which leaves
    // a device for the add cases.
    storeDevices({nearbyPeer(kDesk, QStringLiteral("Desk")), nearbyPeer(kPhone, QStringLiteral("Phone"))});
    // Together with the default group this makes two groups, hence three after createZh and one
    // after a delete.
    await(file->createGroup(QStringLiteral("Office")));
    start();
    // The newest group sorts right after the default one; it is selected for every case.
    await(controller->selectGroup(groupIdNamed(QStringLiteral("Office"))));
    // Done before the ToastWatch exists, because adding shows a toast of its own. As Desk is
    // already a member, addTwo passes one old and one new id: its toast says 2 devices and the
    // group ends with two members.
    await(controller->addDevices({kDesk}));
    settle();
    if (c.chinese)
        language.chinese();

    // Made after the setup, so that the expected text can come from this change alone.
    ToastWatch toast;
    EXPECT_TRUE(await(c.change(*controller)));
    // Ends the loads queued by the store's change events as well, so the check does not read a
    // list that is about to be replaced.
    settle();
    EXPECT_EQ(toast.message(), QString::fromUtf8(c.toast));
    EXPECT_EQ(toast.kind(), shell::CustomToast::Kind::Success);
    // The busy flag has to drop after success, or the controller would refuse the changes that
    // follow.
    EXPECT_FALSE(controller->isMutating());
    c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTable,
    ::testing::Values(
        ChangeCase{"create", false, [](auto &c) { return c.createGroup(QStringLiteral("  Lab  ")); }, "Device group created",
                   [](ControllerTest &t) {
                       // The lookup is for the trimmed name, and the new group is expected to be
                       // selected in place of Office, with an empty member list rather than
                       // Office's Desk.
                       EXPECT_EQ(t.controller->selectedGroupId(), t.groupIdNamed(QStringLiteral("Lab")));
                       EXPECT_TRUE(t.controller->members().isEmpty());
                   }},
        ChangeCase{"createZh", true, [](auto &c) { return c.createGroup(QStringLiteral("实验室")); }, "设备组已创建",
                   [](ControllerTest &t) { EXPECT_EQ(t.controller->groups().size(), 3); }},
        ChangeCase{"rename", false, [](auto &c) { return c.renameSelectedGroup(QStringLiteral("Studio")); }, "Device group renamed",
                   [](ControllerTest &t) {
                       // The selection is kept by id, so after the rename the same group is still
                       // selected and still holds Desk.
                       EXPECT_EQ(t.controller->selectedGroup()->name, QStringLiteral("Studio"));
                       EXPECT_EQ(t.memberNames(), QStringList{QStringLiteral("Desk")});
                   }},
        ChangeCase{"renameZh", true, [](auto &c) { return c.renameSelectedGroup(QStringLiteral("工作室")); }, "设备组已重命名",
                   [](ControllerTest &t) { EXPECT_EQ(t.controller->selectedGroup()->name, QStringLiteral("工作室")); }},
        ChangeCase{"delete", false, [](auto &c) { return c.deleteSelectedGroup(); }, "Device group deleted",
                   [](ControllerTest &t) {
                       // The first group of the new list: the default group.
                       EXPECT_EQ(t.controller->selectedGroupId(), QStringLiteral("default"));
                       // Of the default group and Office, one is left.
                       EXPECT_EQ(t.controller->groups().size(), 1);
                   }},
        ChangeCase{"deleteZh", true, [](auto &c) { return c.deleteSelectedGroup(); }, "设备组已删除",
                   [](ControllerTest &t) { EXPECT_EQ(t.controller->groups().size(), 1); }},
        ChangeCase{"removeMember", false,
                   [](auto &c) { return c.removeMember(c.members().first()); }, "Device removed",
                   [](ControllerTest &t) {
                       EXPECT_TRUE(t.controller->members().isEmpty());
                       // The member list and the count in the group's own record are loaded
                       // separately; both have to follow the removal.
                       EXPECT_EQ(t.controller->selectedGroup()->memberCount, 0);
                   }},
        ChangeCase{"removeMemberZh", true, [](auto &c) { return c.removeMember(c.members().first()); }, "设备已移出",
                   [](ControllerTest &) {}},
        ChangeCase{"addOne", false,
                   // Upper case and a repeat count once.
                   [](auto &c) { return c.addDevices({kPhone.toUpper(), kPhone}); }, "Added 1 device",
                   [](ControllerTest &t) {
                       // Two spellings of Phone reach addDevices(), yet one row is added: Desk and
                       // Phone make two members, not three, and the toast counts one device.
                       EXPECT_EQ(t.memberNames(), (QStringList{QStringLiteral("Desk"), QStringLiteral("Phone")}));
                       EXPECT_EQ(t.controller->selectedGroup()->memberCount, 2);
                   }},
        ChangeCase{"addTwo", false, [](auto &c) { return c.addDevices({kDesk, kPhone}); }, "Added 2 devices",
                   [](ControllerTest &t) { EXPECT_EQ(t.controller->members().size(), 2); }},
        ChangeCase{"addTwoZh", true, [](auto &c) { return c.addDevices({kDesk, kPhone}); }, "已添加 2 台设备",
                   [](ControllerTest &t) { EXPECT_EQ(t.controller->members().size(), 2); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A refused change: false, the refusal's own message (or nothing for an unmet precondition) and
// the state as it was.
struct RefusalCase {
    // Becomes the test's name suffix, under the same rules as in the table above.
    const char *name;
    bool chinese;
    // True leaves the default group selected, as it is after the first load; false selects Office.
    // Deleting the default group is the case that needs it.
    bool selectDefault;
    std::function<QCoro::Task<bool>(DeviceGroupsController &)> change;
    const char *toast; // empty: no toast at all
};

class RefusalTable : public ControllerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTable, LeavesTheStateAsItWas)
{
    const RefusalCase &c = GetParam();
    storeDevices({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    // Office and Lab are the names to collide with. "office" and "LAB" differ from them in case
    // alone and are still duplicates, and "默认组" collides with the stored name of the default
    // group.
    await(file->createGroup(QStringLiteral("Office")));
    await(file->createGroup(QStringLiteral("Lab")));
    start();
    if (!c.selectDefault)
        await(controller->selectGroup(groupIdNamed(QStringLiteral("Office"))));
    // Gives the snapshot a member, so that a refused change that emptied or reloaded the wrong
    // list would show.
    await(controller->addDevices({kDesk}));
    settle();
    // A peer online under an identity the engine check refuses.
    identities.mismatching->insert(kLaptop);
    // Laptop is online but not stored, so adding it gets as far as the identity check. Phone is
    // neither stored nor online, which is what makes it the unknown device of the table.
    presence->deliver({nearbyPeer(kLaptop, QStringLiteral("Laptop"))});
    test::drainEvents();
    if (c.chinese)
        language.chinese();

    // Taken after the peer's delivery has been handled, so that what differs later can come only
    // from the refused change.
    const StateSnapshot before = snapshot();
    ToastWatch toast;
    EXPECT_FALSE(await(c.change(*controller)));
    // A refusal may still have queued loads; the state is compared after they ended, so a late
    // reload cannot hide a difference.
    settle();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(toast.message(), QString::fromUtf8(c.toast));
    // The silent refusals have no toast whose kind could be read; what kind() gives then belongs
    // to an earlier step.
    if (toast.arrived()) {
        EXPECT_EQ(toast.kind(), shell::CustomToast::Kind::Failure);
    }
    // A refusal has to leave the controller free for the next change.
    EXPECT_FALSE(controller->isMutating());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTable,
    ::testing::Values(
        RefusalCase{"duplicateCreate", false, false, [](auto &c) { return c.createGroup(QStringLiteral("office")); },
                    "A device group with this name already exists"},
        RefusalCase{"duplicateCreateZh", true, false, [](auto &c) { return c.createGroup(QStringLiteral("默认组")); },
                    "已存在同名设备组"},
        RefusalCase{"duplicateRename", false, false, [](auto &c) { return c.renameSelectedGroup(QStringLiteral("LAB")); },
                    "A device group with this name already exists"},
        RefusalCase{"blankName", false, false, [](auto &c) { return c.createGroup(QStringLiteral("   ")); },
                    "Enter a device group name"},
        RefusalCase{"defaultGroup", false, true, [](auto &c) { return c.deleteSelectedGroup(); }, ""},
        RefusalCase{"unknownDevice", false, false, [](auto &c) { return c.addDevices({kPhone}); },
                    "This device has not been saved. Find it in Nearby Devices first."},
        RefusalCase{"identityMismatch", false, false, [](auto &c) { return c.addDevices({kLaptop}); },
                    "The device ID does not match its public key"},
        RefusalCase{"identityMismatchZh", true, false, [](auto &c) { return c.addDevices({kLaptop}); }, "设备 ID 与公钥不匹配"},
        RefusalCase{"noIds", false, false, [](auto &c) { return c.addDevices({}); }, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The peer exists in the presence list alone, so adding it has to store the device before the
// membership can refer to it.
TEST_F(ControllerTest, ADeviceOnlineButNotYetStoredCanBeAdded)
{
    start();
    presence->deliver({nearbyPeer(kPhone, QStringLiteral("Phone"), PeerPlatform::ios)});
    test::drainEvents();
    EXPECT_TRUE(await(controller->addDevices({kPhone})));
    settle();
    ASSERT_EQ(controller->members().size(), 1);
    // iOS was named in the delivered peer and nowhere in the store, so this value proves that the
    // record was made from the peer.
    EXPECT_EQ(controller->members().first().device.platform, PeerPlatform::ios);
    // Asks the database directly, past the repository, which rows known_devices holds. One row is
    // expected, marked as discovered.
    EXPECT_EQ(shell(QStringLiteral("SELECT source FROM known_devices")), QStringLiteral("discovered"));
}

TEST_F(ControllerTest, ASecondChangeWhileOneRunsIsRefusedWithoutAToast)
{
    start();
    // Engaged before the change starts, so the create stops at the write and stays unfinished
    // while the others are tried.
    repository->writeGate = channel::OneShotEvent();
    bool firstDone = false;
    bool firstResult = false;
    // The coroutine takes the controller and the flags as parameters, not captures: parameters
    // live in the coroutine's frame, while captures would die with the temporary lambda at its
    // first suspension. The references stay valid because the test waits for `done` before it
    // returns.
    core::runDetached([](DeviceGroupsController &c, bool &done, bool &result) -> QCoro::Task<void> {
        result = co_await c.createGroup(QStringLiteral("Office"));
        done = true;
    }(*controller, firstDone, firstResult), QStringLiteral("first change"));
    // No event was processed in between, so the flag has to be set before the change first
    // suspends. Set any later, a second click could slip in.
    ASSERT_TRUE(controller->isMutating());

    ToastWatch toast;
    EXPECT_FALSE(await(controller->createGroup(QStringLiteral("Lab"))));
    EXPECT_FALSE(await(controller->deleteSelectedGroup()));
    // The person already sees a change running, so the refusal is told by the result alone.
    EXPECT_FALSE(toast.arrived());
    // A refused change must not clear the flag that belongs to the one still running.
    EXPECT_TRUE(controller->isMutating());

    repository->writeGate->set({});
    ASSERT_TRUE(test::spinUntil([&] { return firstDone; }));
    EXPECT_TRUE(firstResult);
    settle();
    // The watch was made after the first change had begun, so this is that change's success toast,
    // shown once its write went through.
    EXPECT_EQ(toast.message(), QStringLiteral("Device group created"));
    EXPECT_EQ(controller->groups().size(), 2) << "only the first change was made";
}

TEST_F(ControllerTest, LoadsRunOneAtATimeAndAChangeReloadWaitsItsTurn)
{
    start();
    // Holds a load at its first step, the reading of groups. The load stays in progress while more
    // are asked for.
    repository->groupsGate = channel::OneShotEvent();
    // The first load and settle() have already counted, so the test compares with this number and
    // not with zero.
    const int before = repository->groupLoads;
    controller->requestReload();
    controller->requestReload();
    test::drainEvents();
    // Two reloads were asked for and one has reached the repository; the other has not begun.
    EXPECT_EQ(repository->groupLoads, before + 1) << "the second load waits for the first";
    EXPECT_TRUE(controller->isLoading());

    // The change itself is made at once; its reload queues behind the held loads.
    bool done = false;
    // Runs beside the test, because createGroup() ends only after its own reload, and that cannot
    // run before the gate opens.
    core::runDetached([](DeviceGroupsController &c, bool &done) -> QCoro::Task<void> {
        co_await c.createGroup(QStringLiteral("Office"));
        done = true;
    }(*controller, done), QStringLiteral("change"));
    // The busy flag covers the write and not the reload behind it. It drops here although
    // createGroup() has not returned.
    ASSERT_TRUE(test::spinUntil([&] { return file->changesOpen() && !controller->isMutating(); }));
    EXPECT_FALSE(done) << "the change's own reload is still queued";
    // The finished write has not started another load either; its reload joined the queue.
    EXPECT_EQ(repository->groupLoads, before + 1);

    repository->groupsGate->set({});
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    settle();
    // The highest number of loads seen running together over the whole test, so an overlap that
    // has already ended would still show.
    EXPECT_EQ(repository->mostLoadsAtOnce, 1);
    EXPECT_EQ(controller->groups().size(), 2);
    // The selection of the new group has to survive the older loads that were queued ahead of its
    // own reload.
    EXPECT_EQ(controller->selectedGroup()->name, QStringLiteral("Office"));
    EXPECT_FALSE(controller->isLoading());
}

TEST_F(ControllerTest, ReloadsOnAnOutsideChange)
{
    start();
    const int before = repository->groupLoads;
    // Written to the store without the controller, which can learn of it only through the store's
    // change events.
    await(file->createGroup(QStringLiteral("Made elsewhere")));
    storeDevices({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    // Waits for the result itself, since the group and the device arrive as separate events and
    // may come with separate loads.
    ASSERT_TRUE(test::spinUntil([&] { return controller->groups().size() == 2 && controller->knownDevices().size() == 1; }));
    settle();
    EXPECT_GT(repository->groupLoads, before);
    // The new group stands behind the default one, which keeps the first place.
    EXPECT_EQ(controller->groups().at(1).name, QStringLiteral("Made elsewhere"));
    EXPECT_EQ(controller->selectedGroupId(), QStringLiteral("default")) << "the selection stays";
}

TEST_F(ControllerTest, ASelectionMadeDuringALoadWins)
{
    await(file->createGroup(QStringLiteral("Office")));
    storeDevices({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    start();
    const QString office = groupIdNamed(QStringLiteral("Office"));
    // Desk goes into Office alone. The default group stays empty, so the two member lists cannot
    // be mistaken for each other.
    await(file->addMembers(office, {kDesk}));
    settle();

    repository->membersGate = channel::OneShotEvent();
    controller->requestReload();
    ASSERT_TRUE(test::spinUntil([&] { return repository->memberLoads.endsWith(QStringLiteral("default")); }));
    // Selecting a group loads its members too; with the gate removed, that load can pass.
    repository->membersGate.reset();
    await(controller->selectGroup(office));
    // Read without settling: once selectGroup() has ended, the members already belong to the new
    // selection.
    EXPECT_EQ(memberNames(), QStringList{QStringLiteral("Desk")});
    settle();
    // A load that began under the default group must not bring its selection back when it ends.
    EXPECT_EQ(controller->selectedGroupId(), office);
    EXPECT_EQ(memberNames(), QStringList{QStringLiteral("Desk")}) << "the held load's default members are dropped";
}

TEST_F(ControllerTest, ADatabaseThatCannotBeOpenedSetsTheErrorMessage)
{
    // The databases folder cannot be made where a file lies.
    QFile blocker(dir.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Replaces the store made by SetUp with one whose folder would have to lie inside a plain
    // file, so that creating it fails.
    file = open(dir.path() + QStringLiteral("/blocked/databases/device_groups.sqlite3"));
    repository = std::make_shared<test::GatedRepository>(file);
    // Set before start(), because the message is worded while the first load fails.
    language.chinese();
    start();
    EXPECT_TRUE(controller->groups().isEmpty());
    EXPECT_FALSE(controller->isLoading());
    EXPECT_EQ(controller->errorMessage(), QStringLiteral("无法读取设备组，请重试"));
    // A failed load selects nothing, not even the default group's fixed id.
    EXPECT_FALSE(controller->selectedGroupId().has_value());
    // TearDown disposes whatever `file` holds, so it is given an ordinary store again. The
    // controller keeps the failing one through `repository`.
    file = open();
}

TEST_F(ControllerTest, ADamagedFileMovedAsideIsToldOnceByName)
{
    // The store has to let go of the file before the test overwrites it.
    await(file->dispose());
    // The folder may not exist yet, because the store has not been used so far.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile damaged(path());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // A SQLite file starts with a fixed header text, so a block of one repeated letter is not
    // accepted as a database.
    damaged.write(QByteArray(4096, 'x'));
    damaged.close();
    file = open();
    repository = std::make_shared<test::GatedRepository>(file);

    // The order matters: the second round works on the folder left by the first and expects its
    // moved file to be there still.
    for (auto [chinese, opening] : {std::pair{false, QStringLiteral("The device group data was damaged. It was moved to ")},
                                    std::pair{true, QStringLiteral("设备组数据已损坏，已移至 ")}}) {
        SCOPED_TRACE(chinese ? "zh" : "en");
        if (chinese) {
            // A new store over the same, now empty, file tells nothing; the damaged one again does.
            await(controller->onClose());
            controller.reset();
            await(file->dispose());
            // Truncating drops the sound database that the first round left behind, so the file is
            // again nothing but the filler written next.
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
            damaged.write(QByteArray(4096, 'y'));
            damaged.close();
            file = open();
            repository = std::make_shared<test::GatedRepository>(file);
            language.chinese();
        }
        // Made before start(), since the toast comes with the first load.
        ToastWatch toast;
        start();
        ASSERT_TRUE(toast.arrived());
        EXPECT_EQ(toast.kind(), shell::CustomToast::Kind::Failure);
        const QString message = toast.message();
        EXPECT_TRUE(message.startsWith(opening)) << message.toStdString();
        const QStringList aside = movedAsideFiles();
        // One moved file after the first round and two after the second: the later move must not
        // replace the earlier file.
        ASSERT_EQ(aside.size(), chinese ? 2 : 1);
        // The message has to contain a file name that really exists on disk, so that the person
        // can find the data.
        EXPECT_TRUE(std::any_of(aside.cbegin(), aside.cend(), [&](const QString &name) { return message.contains(name); }))
            << message.toStdString();
        // The person starts over with the default group, and nothing of the damaged file is lost.
        ASSERT_EQ(controller->groups().size(), 1);
        // The damage is told by the toast. The load itself succeeded on a new store, so the page
        // has no error to show.
        EXPECT_FALSE(controller->errorMessage().has_value());

        ToastWatch later;
        await(controller->reload());
        test::drainEvents();
        EXPECT_FALSE(later.arrived()) << "told once, not at every load";
    }
    // Both rounds wrote 4096 bytes, so the sizes show that the files were moved whole and not cut
    // or recreated.
    for (const QString &name : movedAsideFiles())
        EXPECT_EQ(QFileInfo(QFileInfo(path()).absolutePath() + QLatin1Char('/') + name).size(), 4096);
}

TEST_F(ControllerTest, OnlinePeersCountOnceAndSortReadyFirstThenByName)
{
    // Desk will be a member, Phone online and Laptop neither, so each lands in a different list
    // below.
    storeDevices({nearbyPeer(kDesk, QStringLiteral("Desk")), nearbyPeer(kPhone, QStringLiteral("Phone")),
                  nearbyPeer(kLaptop, QStringLiteral("Laptop"))});
    start();
    await(controller->addDevices({kDesk}));
    settle();

    // Desk's id again, in upper case and under a new name. It comes last in the delivery and is
    // expected to win over "Desk old".
    NearbyPeer deskRenamed = nearbyPeer(kDesk.toUpper(), QStringLiteral("Desk (new name)"), PeerPlatform::macos);
    NearbyPeer busy = nearbyPeer(deviceIdOf('d'), QStringLiteral("alpha"));
    // Named "alpha" so that sorting by name alone would put it first; being busy has to send it to
    // the end.
    busy.availability = PeerAvailability::busy;
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk old")), nearbyPeer(kPhone, QStringLiteral("phone")), busy,
                       nearbyPeer(deviceIdOf('e'), QStringLiteral("Beta")), deskRenamed});
    test::drainEvents();

    // Five peers are delivered, two of them Desk in different spelling: 5 - 1 = 4 entries.
    EXPECT_EQ(controller->onlinePeersById().size(), 4);
    // Looked up by the lower-case id although the winning peer was reported in upper case, so the
    // map's keys are lower-cased.
    EXPECT_EQ(controller->onlinePeersById().value(kDesk).displayName, QStringLiteral("Desk (new name)"));
    // Desk counts once although it was reported twice, and the other online peers are not members
    // of the selected group.
    EXPECT_EQ(controller->onlineMemberCount(), 1);
    QStringList online;
    for (const NearbyPeer &peer : controller->availableOnlineDevices())
        online.append(peer.displayName);
    // Beta and phone are ready and stand by name; alpha is busy and follows them. Desk is missing
    // because it is already a member.
    EXPECT_EQ(online, (QStringList{QStringLiteral("Beta"), QStringLiteral("phone"), QStringLiteral("alpha")}));
    QStringList history;
    for (const KnownDevice &device : controller->availableHistoricalDevices())
        history.append(device.displayName);
    EXPECT_EQ(history, QStringList{QStringLiteral("Laptop")}) << "neither a member nor online";

    // The add-devices dialog reads the same devices in the same order, each as one record.
    const auto candidate = [](const QString &id, const char *name) {
        // The peers were made without a platform or a trust status, so "windows" and "newDevice"
        // are what the nearbyPeer() helper gives by default.
        return OnlineCandidate{id, QString::fromUtf8(name), QStringLiteral("windows"), QStringLiteral("newDevice"),
                               shortDeviceId(id)};
    };
    EXPECT_EQ(controller->onlineCandidates(), (QList<OnlineCandidate>{candidate(deviceIdOf('e'), "Beta"), candidate(kPhone, "phone"),
                                                                      candidate(deviceIdOf('d'), "alpha")}));
    const KnownDevice laptop = controller->availableHistoricalDevices().first();
    // The expected label is computed from the device's own lastSeenAt, because the real clock is
    // in use here and a fixed text would not hold.
    EXPECT_EQ(controller->historicalCandidates(),
              (QList<HistoricalCandidate>{{kLaptop, QStringLiteral("Laptop"), QStringLiteral("windows"), shortDeviceId(kLaptop),
                                           DeviceGroupsController::lastSeenLabel(laptop.lastSeenAt, QDateTime::currentDateTime())}}));

    // The member row shows the online name and platform; the stored name stays for confirmations.
    const QVariantMap row = controller->membersModel()->rows().first();
    EXPECT_EQ(row.value(QStringLiteral("shownName")).toString(), QStringLiteral("Desk (new name)"));
    EXPECT_EQ(row.value(QStringLiteral("storedName")).toString(), QStringLiteral("Desk"));
    EXPECT_EQ(row.value(QStringLiteral("platform")).toString(), QStringLiteral("macos"));
    EXPECT_TRUE(row.value(QStringLiteral("online")).toBool());

    // A delivery replaces the whole online list, so an empty one takes everybody offline.
    presence->deliver({});
    test::drainEvents();
    EXPECT_EQ(controller->onlineMemberCount(), 0);
    // The member keeps its row when its device goes offline; the flag alone turns.
    EXPECT_FALSE(controller->membersModel()->rows().first().value(QStringLiteral("online")).toBool());
}

TEST_F(ControllerTest, AfterCloseRunningWorkLeavesStateAndToastsAlone)
{
    start();
    // Keeps the write unfinished, so that the controller is closed in the middle of a change.
    repository->writeGate = channel::OneShotEvent();
    bool done = false;
    bool result = false;
    core::runDetached([](DeviceGroupsController &c, bool &done, bool &result) -> QCoro::Task<void> {
        result = co_await c.createGroup(QStringLiteral("Office"));
        done = true;
    }(*controller, done, result), QStringLiteral("change"));
    // Taken while the change is held: Office is not in it, and must not enter it later although
    // the store gets the group.
    const StateSnapshot before = snapshot();
    // Ends while the write gate is still closed, so closing does not wait for the change that is
    // running.
    await(controller->onClose());
    EXPECT_TRUE(presence->cancelled());

    ToastWatch toast;
    repository->writeGate->set({});
    // The detached coroutine writes to this test's locals, so the test must not return before it
    // has ended.
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    test::drainEvents();
    EXPECT_TRUE(result) << "the change itself was made";
    EXPECT_FALSE(toast.arrived());
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(controller->isMutating()) << "the flags stay as they were at close";

    // Later events change nothing either.
    presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk"))});
    // The store reports this creation like any other, but the closed controller must not answer
    // with a reload.
    await(file->createGroup(QStringLiteral("Lab")));
    test::drainEvents();
    EXPECT_TRUE(controller->onlinePeers().isEmpty());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ControllerTest, WorkStillRunningWhenTheControllerIsDeletedTouchesNothing)
{
    start();
    repository->groupsGate = channel::OneShotEvent();
    controller->requestReload();
    // Lets the requested load reach the gate; otherwise the controller would be deleted with
    // nothing running.
    test::drainEvents();
    ToastWatch toast;
    // Deleted without onClose(), so the waiting load has to notice by itself that its controller
    // is gone.
    controller.reset();
    repository->groupsGate->set({});
    EXPECT_TRUE(test::spinUntil([&] { return repository->loadsRunning == 0; })) << "the held load runs to its end";
    test::drainEvents(20);
    EXPECT_FALSE(toast.arrived()) << "a controller that is gone shows nothing";
    // Read straight from the store: the abandoned load must not have left it blocked or closed.
    EXPECT_EQ(await(file->loadGroups()).size(), 1) << "the store is still usable";
}

struct LastSeenCase {
    const char *name;
    // The distance back from the fixed moment used by the test, in milliseconds.
    qint64 agoMs;
    // An empty text picks the other branch of the test, where a month and day are expected in
    // place of a distance.
    const char *english;
    const char *chinese;
};

class LastSeenLabel : public ::testing::TestWithParam<LastSeenCase> {
protected:
    test::LanguageScope language;
};

// Both labels come from the same two moments, so the language in force at the call is all that
// differs between them.
TEST_P(LastSeenLabel, FollowsTheDistanceInTheCurrentLanguage)
{
    // Mid-afternoon, so that every "earlier today" case stays on the same day.
    const QDateTime now(QDate(2026, 3, 20), QTime(15, 30));
    const QDateTime seen = now.addMSecs(-GetParam().agoMs);
    language.english();
    const QString english = DeviceGroupsController::lastSeenLabel(seen, now);
    language.chinese();
    const QString chinese = DeviceGroupsController::lastSeenLabel(seen, now);
    if (*GetParam().english) {
        EXPECT_EQ(english, QString::fromUtf8(GetParam().english));
        EXPECT_EQ(chinese, QString::fromUtf8(GetParam().chinese));
    } else {
        EXPECT_EQ(english, l10n::DatePatterns::format(seen, l10n::DatePatterns::kMonthDay, u"en"));
        EXPECT_EQ(chinese, l10n::DatePatterns::format(seen, l10n::DatePatterns::kMonthDay, u"zh"));
        // Eight days before 20 March is 12 March. The literal texts back up the two checks above,
        // which alone would pass if the pattern itself were wrong.
        EXPECT_EQ(chinese, QStringLiteral("3月12日"));
        EXPECT_EQ(english, QStringLiteral("Mar 12"));
    }
}

constexpr qint64 kHour = 3600LL * 1000;
// The time of day is shown for the same calendar date, otherwise whole 24-hour spans are counted.
// 16 h before 15:30 is 23:30 on the day before: another date but no full span, hence "0 days ago".
// 25 h gives 1 and 73 h gives 3, as 3 x 24 = 72. At eight days the date takes over.
INSTANTIATE_TEST_SUITE_P(Table, LastSeenLabel,
                         ::testing::Values(LastSeenCase{"earlierToday", 6 * kHour + 25 * 60 * 1000, "09:05", "09:05"},
                                           LastSeenCase{"yesterdayNight", 16 * kHour, "0 days ago", "0 天前"},
                                           LastSeenCase{"oneDay", 25 * kHour, "1 day ago", "1 天前"},
                                           LastSeenCase{"seventyThreeHours", 73 * kHour, "3 days ago", "3 天前"},
                                           LastSeenCase{"sixDays", 6 * 24 * kHour + kHour, "6 days ago", "6 天前"},
                                           LastSeenCase{"eightDays", 8 * 24 * kHour, "", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// Started once, with the registry's repositories, on the page's first look-up; closed when the
// route is released.
TEST(DeviceGroupsBindingTest, MakesTheControllerLazilyAndClosesItWithItsRoute)
{
    QTemporaryDir dir;
    auto worker = std::make_shared<core::DatabaseWorker>();
    auto file = std::make_shared<SqliteDeviceGroupRepository>(worker, test::FakeIdentityCheck().function(), nullptr,
                                                             dir.path() + QStringLiteral("/databases/device_groups.sqlite3"));
    auto presence = std::make_shared<test::HandFedPresence>();
    core::ServiceRegistry registry;
    // Registered under the interface types, which is how the controller's factory looks them up;
    // the concrete classes are known to the test alone.
    registry.put<DeviceGroupRepository>(file);
    registry.put<peer_transfer::PeerPresenceRepository>(presence);

    DeviceGroupsBinding::dependencies(registry, QStringLiteral("/device-groups"));
    EXPECT_TRUE(registry.isRegistered<DeviceGroupsController>());
    // The controller subscribes when it starts, so zero subscriptions means that registering did
    // not start one.
    EXPECT_EQ(presence->subscriptions, 0) << "nothing is made before the page asks";

    auto *controller = qobject_cast<DeviceGroupsController *>(DeviceGroupsBinding::controller(registry));
    ASSERT_NE(controller, nullptr);
    // The second look-up returns the same object, and the subscription count below stays at one,
    // so it was not started again either.
    EXPECT_EQ(DeviceGroupsBinding::controller(registry), controller);
    EXPECT_EQ(presence->subscriptions, 1);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->isLoading(); }));
    EXPECT_EQ(controller->selectedGroupId(), QStringLiteral("default"));

    // A QPointer turns null when its object is destroyed, so the deletion can be observed without
    // touching freed memory.
    QPointer<DeviceGroupsController> watched(controller);
    // Releasing unregisters and closes the controller at once but leaves its deletion to a posted
    // event.
    await(registry.releaseRoute(QStringLiteral("/device-groups")));
    EXPECT_FALSE(registry.isRegistered<DeviceGroupsController>());
    EXPECT_TRUE(presence->cancelled());
    EXPECT_FALSE(watched.isNull()) << "not deleted while its page may still use it";
    // Delivers the posted deletion by hand, since the test is not running an event loop that would
    // do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull()) << "deleted on a later turn of the event loop";
    // Last, because the controller, which reads from the store, is gone by now.
    await(file->dispose());
}
