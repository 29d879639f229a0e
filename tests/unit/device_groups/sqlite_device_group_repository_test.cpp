/*
 * Exercises the SQLite device group repository against a real file on disk: a test calls the
 * repository, waits for the result, then checks what came back, what the file holds when SQL is
 * run on it from outside, and how many change events arrived. Single-scenario tests use a common
 * fixture with a repository ready to open. Most refusal and storage rules sit in a table of cases,
 * each an action, the refusal code expected from its last step and an optional check of the state
 * left behind. The rest cover the life cycle: the file is opened by the first operation that needs
 * it, a failed opening is remembered, and disposal ends the change stream.
 */
#include "device_groups_test_support.h"

#include "core/database/sqlite_database.h"
#include "core/errors.h"
#include "modules/device_groups/services/device_directory_coordinator.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

using namespace wendro;
using namespace wendro::device_groups;
using peer_transfer::PeerPlatform;
using wendro::test::await;
using wendro::test::deviceIdOf;
using wendro::test::keyOf;
using wendro::test::nearbyPeer;

namespace {

// The base fixture is built before these members, so open() can already rely on the path, clock
// and identity check kept there. GoogleTest makes a new fixture object for each test, so counters
// and repository start afresh.
class RepositoryTest : public test::DeviceGroupFileFixture {
protected:
    // Getting the repository does not create the file; that waits for initialize() or the first
    // call that needs the database. InvalidNamesAndEmptyWritesNeverOpenTheFile depends on this.
    std::shared_ptr<SqliteDeviceGroupRepository> repo = open();
    test::LanguageScope language;
    // The receiver of both connections. Members are destroyed in reverse order, so it goes before
    // repo and cuts the connections; the lambdas, which hold this, can't be called while the
    // repository is being destroyed.
    QObject context;
    int changes = 0;
    bool closed = false;

    // English is set first because cases compare exact message texts and the shown name "Default
    // Group". The stored name of the default group is 默认组 all the same, so checks on the file or
    // on DeviceGroup::name expect that.
    void SetUp() override
    {
        language.english();
        QObject::connect(repo.get(), &DeviceGroupRepository::changes, &context, [this] { ++changes; });
        QObject::connect(repo.get(), &DeviceGroupRepository::changesClosed, &context, [this] { closed = true; });
    }
    // A test that disposed the repository has closed its channel and is skipped here. After a
    // failed opening the channel is still open and dispose() throws the remembered error again, so
    // the exception is swallowed to keep it from failing a test that has already checked it.
    void TearDown() override
    {
        if (repo->changesOpen()) {
            try {
                await(repo->dispose());
            } catch (...) {
            }
        }
    }
    // The change events delivered so far (they arrive from the event loop).
    int settledChanges()
    {
        // Without this the count would lag behind: right after an awaited createGroup it is still
        // 0, and only running the event loop makes it 1.
        test::drainEvents();
        return changes;
    }
    // Matches the stored name exactly, case included, not the shown name. A null string comes back
    // when no group has the name.
    QString groupIdNamed(const QString &name)
    {
        for (const DeviceGroup &group : await(repo->loadGroups())) {
            if (group.name == name)
                return group.id;
        }
        return QString();
    }
    // One call is one write and so one change event, which tests that count events must include in
    // their totals.
    void discover(const QString &deviceId, const QString &name, PeerPlatform platform = PeerPlatform::windows)
    {
        await(repo->upsertNearbyDevices({nearbyPeer(deviceId, name, platform)}));
    }
};

// The refusal code of a call; empty when it succeeded.
QString refusalOf(const std::function<void()> &run)
{
    // Only DeviceGroupFailure becomes a code. Another kind of exception, such as a database error,
    // passes through and fails the test instead of being mistaken for a refusal.
    try {
        run();
        // A null QString compares equal to an empty one, so this matches an expected refusal of
        // "".
        return QString();
    } catch (const DeviceGroupFailure &failure) {
        return failure.code();
    }
}

// The inner SELECT sorts the names so that group_concat joins them in a fixed order that can be
// compared as one string.
const char *const kTables =
    "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name);";
// Gives name:type:notnull:pk for each column. The last figure is the column's place in the primary
// key, counted from 1, or 0 outside it: device_id:TEXT:1:2 is a NOT NULL text column that comes
// second in the key. The word notnull is quoted because it is an SQL keyword.
QString columnsQuery(const char *table)
{
    return QStringLiteral("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') "
                          "FROM pragma_table_info('%1');")
        .arg(QLatin1StringView(table));
}
// Gives name(column:descending:collation)u<unique>p<partial> for each index. Origin 'c' keeps only
// those made by CREATE INDEX, leaving out the ones SQLite builds for keys, and key = 1 drops the
// extra rowid column. For example, (last_seen_at_ms:1:BINARY)u0p0 is a descending, non-unique
// index over all rows.
QString indexesQuery(const char *table)
{
    return QStringLiteral(
               "SELECT group_concat(i.name || '(' || (SELECT group_concat(x.name || ':' || x.desc || ':' || x.coll, ',') "
               "FROM pragma_index_xinfo(i.name) x WHERE x.key = 1) || ')u' || i.\"unique\" || 'p' || i.partial, ' ') "
               "FROM (SELECT * FROM pragma_index_list('%1') WHERE origin = 'c' ORDER BY name) i;")
        .arg(QLatin1StringView(table));
}

TEST_F(RepositoryTest, NewFileHasTheWholeSchemaVersionOneAndOnlyTheDefaultGroup)
{
    await(repo->initialize());
    EXPECT_EQ(settledChanges(), 0) << "opening is no change";
    EXPECT_EQ(shell(QStringLiteral("PRAGMA user_version;")), QStringLiteral("1"));
    // WAL mode is recorded in the file itself, so a connection other than the repository's sees it
    // too.
    EXPECT_EQ(shell(QStringLiteral("PRAGMA journal_mode;")), QStringLiteral("wal"));
    EXPECT_EQ(shell(QString::fromLatin1(kTables)), QStringLiteral("device_group_members device_groups known_devices"));
    EXPECT_EQ(shell(columnsQuery("known_devices")),
              QStringLiteral("device_id:TEXT:1:1 public_key:BLOB:1:0 display_name:TEXT:1:0 platform:TEXT:0:0 "
                             "source:TEXT:1:0 first_seen_at_ms:INTEGER:1:0 last_seen_at_ms:INTEGER:1:0"));
    EXPECT_EQ(shell(columnsQuery("device_groups")),
              QStringLiteral("id:TEXT:1:1 name:TEXT:1:0 is_default:INTEGER:1:0 created_at_ms:INTEGER:1:0 "
                             "updated_at_ms:INTEGER:1:0"));
    EXPECT_EQ(shell(columnsQuery("device_group_members")),
              QStringLiteral("group_id:TEXT:1:1 device_id:TEXT:1:2 added_at_ms:INTEGER:1:0"));
    EXPECT_EQ(shell(indexesQuery("known_devices")), QStringLiteral("known_devices_last_seen_idx(last_seen_at_ms:1:BINARY)u0p0"));
    EXPECT_EQ(shell(indexesQuery("device_groups")),
              QStringLiteral("device_groups_default_idx(is_default:0:BINARY)u1p1 device_groups_name_idx(name:0:NOCASE)u1p0"));
    EXPECT_EQ(shell(indexesQuery("device_group_members")),
              QStringLiteral("device_group_members_device_idx(device_id:0:NOCASE)u0p0"));
    // The index list only tells that an index is partial, so its condition is read from the stored
    // SQL. Limiting uniqueness to is_default = 1 allows one default group but any number of rows
    // with 0.
    EXPECT_EQ(shell(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'device_groups_default_idx';")),
              QStringLiteral("CREATE UNIQUE INDEX device_groups_default_idx ON device_groups (is_default) WHERE is_default = 1"));
    // Foreign keys: to the groups and to the known devices, both cascading.
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(\"table\" || '.' || \"to\" || '<-' || \"from\" || ':' || on_delete, ' ') "
                                   "FROM (SELECT * FROM pragma_foreign_key_list('device_group_members') ORDER BY \"from\");")),
              QStringLiteral("known_devices.device_id<-device_id:CASCADE device_groups.id<-group_id:CASCADE"));
    // The default group is stored under its Chinese name even though the language is English, and
    // both of its times are the clock's time at the opening, hence the same %1 twice.
    EXPECT_EQ(shell(QStringLiteral("SELECT id || '|' || name || '|' || is_default || '|' || created_at_ms || '|' || "
                                   "updated_at_ms FROM device_groups;")),
              QStringLiteral("default|默认组|1|%1|%1").arg(clock.ms()));
    EXPECT_EQ(shell(QStringLiteral("SELECT count(*) FROM known_devices;")), QStringLiteral("0"));
}

TEST_F(RepositoryTest, TheFilesConstraintsHoldForAnyWriter)
{
    await(repo->initialize());
    // A key of the accepted length, so that in rows using it the fault named by the case is the
    // only reason for refusal.
    const QString key = QStringLiteral("zeroblob(32)");
    struct Refused {
        const char *name;
        QString sql;
    };
    // Where a case needs two inserts, the first is valid and the second clashes with it only by
    // letter case. The last case names an existing group, so its refusal must come from the device
    // id.
    const Refused refused[] = {
        {"short key", QStringLiteral("INSERT INTO known_devices VALUES ('a', zeroblob(31), 'n', NULL, 'trusted', 1, 1);")},
        {"unknown platform", QStringLiteral("INSERT INTO known_devices VALUES ('a', %1, 'n', 'beos', 'trusted', 1, 1);").arg(key)},
        {"unknown source", QStringLiteral("INSERT INTO known_devices VALUES ('a', %1, 'n', NULL, 'seen', 1, 1);").arg(key)},
        {"device id by case", QStringLiteral("INSERT INTO known_devices VALUES ('ab', %1, 'n', NULL, 'trusted', 1, 1); "
                                             "INSERT INTO known_devices VALUES ('AB', %1, 'n', NULL, 'trusted', 1, 1);")
                                  .arg(key)},
        {"second default group", QStringLiteral("INSERT INTO device_groups VALUES ('x', 'x', 1, 1, 1);")},
        {"is_default 2", QStringLiteral("INSERT INTO device_groups VALUES ('x', 'x', 2, 1, 1);")},
        {"group name by ASCII case", QStringLiteral("INSERT INTO device_groups VALUES ('x', 'Lab', 0, 1, 1); "
                                                    "INSERT INTO device_groups VALUES ('y', 'LAB', 0, 1, 1);")},
        {"member of no device", QStringLiteral("INSERT INTO device_group_members VALUES ('default', 'zz', 1);")},
    };
    for (const Refused &r : refused) {
        QProcess sqlite;
        // With -bail the shell stops at the first error and exits with a nonzero code before
        // reaching COMMIT. The open transaction is then rolled back, so a valid first insert such
        // as 'Lab' leaves nothing for the next case, and the id 'x' is free again for the inserts
        // after the loop.
        sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-bail"), path()});
        sqlite.write(QStringLiteral("PRAGMA foreign_keys = ON; BEGIN; %1 COMMIT;").arg(r.sql).toUtf8());
        // The shell reads statements until its input ends, so the channel is closed before waiting
        // for it to finish.
        sqlite.closeWriteChannel();
        ASSERT_TRUE(sqlite.waitForFinished(30000));
        EXPECT_NE(sqlite.exitCode(), 0) << r.name;
        // A nonzero exit could also come from a typing error in the SQL; the message text proves
        // that a constraint did the refusing.
        EXPECT_TRUE(QString::fromUtf8(sqlite.readAllStandardError()).contains(QStringLiteral("constraint failed")))
            << r.name;
    }
    // Names that differ beyond ASCII letters are different names to the index.
    EXPECT_EQ(shell(QStringLiteral("INSERT INTO device_groups VALUES ('x', 'Élan', 0, 1, 1); "
                                   "INSERT INTO device_groups VALUES ('y', 'élan', 0, 1, 1); "
                                   "SELECT count(*) FROM device_groups;")),
              QStringLiteral("3"));
}

// ---- the edge cases, against the real file -----------------------------------------------------------

class EdgeCases;

// One row of the table below. Both functions receive the running test, so act and check work on
// the same repository, clock and file.
struct EdgeCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // Runs the case's steps and gives the code of the refusal of its last step (empty for none).
    std::function<QString(EdgeCases &)> act;
    // An empty string means that the last step has to succeed.
    const char *expectedRefusal;
    // Checks what the file holds afterwards.
    std::function<void(EdgeCases &)> check;
};

void PrintTo(const EdgeCase &c, std::ostream *out)
{
    *out << c.name;
}

// The using declarations make protected fixture members public here, because the lambdas in the
// table are not members of the class and could not reach them otherwise. A case that needs another
// fixture member has to have it added to this list.
class EdgeCases : public RepositoryTest, public ::testing::WithParamInterface<EdgeCase> {
public:
    using RepositoryTest::changes;
    using RepositoryTest::clock;
    using RepositoryTest::discover;
    using RepositoryTest::groupIdNamed;
    using RepositoryTest::identities;
    using RepositoryTest::language;
    using RepositoryTest::repo;
    using RepositoryTest::settledChanges;
    using RepositoryTest::shell;
};

TEST_P(EdgeCases, BehaveAsTheDirectoryPromises)
{
    const EdgeCase &c = GetParam();
    // Opening the file here, before the case acts, sends no change event, so the counts in the
    // checks cover the case's own writes only.
    await(repo->initialize());
    EXPECT_EQ(c.act(*this), QString::fromLatin1(c.expectedRefusal)) << c.name;
    // Calling an empty std::function would throw, so cases that give {} skip this step.
    if (c.check)
        c.check(*this);
}

// Writes the groups in the order loadGroups returns them as name:memberCount, with * before the
// default group, for example "*默认组:0 Office:0". It uses the stored name, so the text does not
// change with the language.
QString groupsText(EdgeCases &t)
{
    QStringList out;
    for (const DeviceGroup &g : await(t.repo->loadGroups()))
        out.append(QStringLiteral("%1%2:%3").arg(g.isDefault ? QStringLiteral("*") : QString(), g.name).arg(g.memberCount));
    return out.join(u' ');
}

// The UTF-8 bytes of each name in upper-case hexadecimal, as the shell's hex() gives them.
QString hexList(const QStringList &names)
{
    // Bytes reveal what looks alike on screen: composed é is C3A9, while e with a combining accent
    // is 65CC81.
    QStringList out;
    for (const QString &name : names)
        out.append(QString::fromLatin1(name.toUtf8().toHex().toUpper()));
    return out.join(u' ');
}

// These are in the lower-case form that the repository stores, so checks can compare them directly
// with rows read from the file; cases use toUpper() to get the other spelling.
const QString kD1 = deviceIdOf('a');
const QString kD2 = deviceIdOf('b');
const QString kD3 = deviceIdOf('c');

// Each case runs as a test of its own with a new fixture, so cases do not depend on their order in
// the table.
const EdgeCase kEdgeCases[] = {
    {"DuplicateNameByAsciiCase",
     [](EdgeCases &t) {
         // The second name is trimmed before it is compared, so " OFFICE " becomes "OFFICE" and
         // clashes with "Office" by ASCII case.
         await(t.repo->createGroup(QStringLiteral("Office")));
         return refusalOf([&] { await(t.repo->createGroup(QStringLiteral(" OFFICE "))); });
     },
     "duplicate_name", [](EdgeCases &t) { EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:0 Office:0")); }},
    {"DefaultStoredNameTakenInEnglish",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->createGroup(QStringLiteral("默认组"))); }); },
     "duplicate_name", {}},
    {"DefaultStoredNameTakenInChinese",
     [](EdgeCases &t) {
         // The language changes the message but not the code, which is why callers can rely on the
         // code alone.
         t.language.chinese();
         QString message;
         const QString code = refusalOf([&] {
             try {
                 await(t.repo->createGroup(QStringLiteral("默认组")));
             } catch (const DeviceGroupFailure &f) {
                 // The message is copied here and the exception thrown on, so that refusalOf still
                 // sees it and returns the code.
                 message = f.message();
                 throw;
             }
         });
         EXPECT_EQ(message, QStringLiteral("已存在同名设备组"));
         return code;
     },
     "duplicate_name", {}},
    {"DefaultGroupsShownNameCanBeCreatedBesideIt",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->createGroup(QStringLiteral("Default Group"))); }); },
     "", [](EdgeCases &t) {
         // "Default Group" is only what the default group shows in English. Duplicates are judged
         // by stored names, so both can exist side by side.
         EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:0 Default Group:0"));
         EXPECT_EQ(t.settledChanges(), 1);
     }},
    {"CreatedGroupIsTrimmedWithANewRandomId",
     [](EdgeCases &t) {
         const DeviceGroup made = await(t.repo->createGroup(QStringLiteral("  Lab  ")));
         EXPECT_EQ(made.name, QStringLiteral("Lab"));
         EXPECT_FALSE(made.isDefault);
         EXPECT_EQ(made.memberCount, 0);
         EXPECT_EQ(made.createdAt.toMSecsSinceEpoch(), t.clock.ms());
         EXPECT_EQ(made.updatedAt, made.createdAt);
         // Random means a version 4 UUID. The length of 36 checked below is 32 hexadecimal digits
         // and four hyphens, that is, the text without the braces QUuid adds by default.
         EXPECT_EQ(QUuid::fromString(made.id).version(), QUuid::Random);
         EXPECT_EQ(made.id, made.id.toLower());
         EXPECT_EQ(made.id.size(), 36);
         // The default group is at index 0, so the new one is at 1. Comparing the whole value
         // shows that what createGroup returned matches what a later load gives.
         EXPECT_EQ(await(t.repo->loadGroups()).at(1), made);
         return QString();
     },
     "", {}},
    {"RenameToItsOwnNameInOtherCase",
     [](EdgeCases &t) {
         await(t.repo->createGroup(QStringLiteral("Office")));
         // The duplicate check must leave out the group being renamed; otherwise a change of case
         // alone would clash with its own name.
         return refusalOf([&] { await(t.repo->renameGroup(t.groupIdNamed(QStringLiteral("Office")), QStringLiteral("office"))); });
     },
     "", [](EdgeCases &t) { EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:0 office:0")); }},
    {"RenameToAnotherGroupsNameByCase",
     [](EdgeCases &t) {
         await(t.repo->createGroup(QStringLiteral("Alpha")));
         await(t.repo->createGroup(QStringLiteral("Beta")));
         return refusalOf([&] { await(t.repo->renameGroup(t.groupIdNamed(QStringLiteral("Beta")), QStringLiteral("ALPHA"))); });
     },
     "duplicate_name", {}},
    {"RenameTheDefaultGroupKeepsItsShownName",
     [](EdgeCases &t) {
         // Moving the clock first separates the two times, so the check can tell that the rename
         // changed updatedAt and left createdAt alone.
         t.clock.advanceMs(1000);
         return refusalOf([&] { await(t.repo->renameGroup(QStringLiteral("default"), QStringLiteral("Home"))); });
     },
     "", [](EdgeCases &t) {
         const DeviceGroup group = await(t.repo->loadGroups()).at(0);
         EXPECT_EQ(group.name, QStringLiteral("Home"));
         // The default group's shown name comes from the language, not from the stored name, so
         // the rename is saved but not visible here.
         EXPECT_EQ(group.displayName(), QStringLiteral("Default Group"));
         EXPECT_EQ(group.updatedAt.toMSecsSinceEpoch(), t.clock.ms());
         EXPECT_EQ(group.createdAt.toMSecsSinceEpoch(), t.clock.ms() - 1000);
     }},
    {"RenameAnIdThatDoesNotExist",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->renameGroup(QStringLiteral("nope"), QStringLiteral("X"))); }); },
     "group_not_found", {}},
    {"RenameIsCaseSensitiveOnTheGroupId",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->renameGroup(QStringLiteral("DEFAULT"), QStringLiteral("X"))); }); },
     "group_not_found", {}},
    {"DeleteTheDefaultGroup",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->deleteGroup(QStringLiteral("default"))); }); },
     "default_group", [](EdgeCases &t) {
         EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:0"));
         EXPECT_EQ(t.settledChanges(), 0) << "a refusal is no change";
     }},
    {"DeleteAnIdThatDoesNotExist",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->deleteGroup(QStringLiteral("nope"))); }); },
     "group_not_found", {}},
    {"DeleteRemovesMembershipsButNoKnownDevice",
     [](EdgeCases &t) {
         // The device joins both groups, so the check can tell that deleting Lab removes only
         // Lab's membership and keeps the default group's membership and the device.
         t.discover(kD1, QStringLiteral("Desk"));
         const DeviceGroup lab = await(t.repo->createGroup(QStringLiteral("Lab")));
         await(t.repo->addMembers(lab.id, {kD1}));
         await(t.repo->addMembers(QStringLiteral("default"), {kD1}));
         return refusalOf([&] { await(t.repo->deleteGroup(lab.id)); });
     },
     "", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT group_concat(group_id) FROM device_group_members;")), QStringLiteral("default"));
         EXPECT_EQ(t.shell(QStringLiteral("SELECT count(*) FROM known_devices;")), QStringLiteral("1"));
         // Discovery, creation, two additions and the deletion make five events; the membership
         // removed along with the group adds none.
         EXPECT_EQ(t.settledChanges(), 5);
     }},
    {"AddIdsThatDifferOnlyInCase",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"));
         // Three ids fold to one device, so one row is written, under the lower-case id. Unlike
         // group ids, device ids ignore case.
         return refusalOf([&] { await(t.repo->addMembers(QStringLiteral("default"), {kD1.toUpper(), kD1, kD1.toUpper()})); });
     },
     "", [](EdgeCases &t) {
         EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:1"));
         EXPECT_EQ(t.shell(QStringLiteral("SELECT device_id FROM device_group_members;")), kD1);
     }},
    {"UnknownDeviceInABatchAddsNothing",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"));
         t.discover(kD2, QStringLiteral("Laptop"));
         // The unknown id stands between two known ones, so a version that wrote devices until it
         // met the unknown one would leave kD1 behind and fail the check.
         return refusalOf([&] { await(t.repo->addMembers(QStringLiteral("default"), {kD1, kD3, kD2})); });
     },
     "unknown_device", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT count(*) FROM device_group_members;")), QStringLiteral("0"));
         EXPECT_EQ(t.settledChanges(), 2) << "only the two discoveries";
     }},
    {"AddToAGroupThatDoesNotExist",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"));
         return refusalOf([&] { await(t.repo->addMembers(QStringLiteral("nope"), {kD1})); });
     },
     "group_not_found", {}},
    {"AddingMembersAgainStillTouchesTheGroup",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"));
         await(t.repo->addMembers(QStringLiteral("default"), {kD1}));
         // The time between the two additions shows which values move: updated_at_ms becomes the
         // new time, while added_at_ms stays 5000 ms behind it, at the first addition.
         t.clock.advanceMs(5000);
         return refusalOf([&] { await(t.repo->addMembers(QStringLiteral("default"), {kD1})); });
     },
     "", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT updated_at_ms FROM device_groups;")), QString::number(t.clock.ms()));
         EXPECT_EQ(t.shell(QStringLiteral("SELECT added_at_ms FROM device_group_members;")), QString::number(t.clock.ms() - 5000));
         const QList<DeviceGroupMember> members = await(t.repo->loadMembers(QStringLiteral("default")));
         // ASSERT_ stops the check before members[0] could read past the end. It can be used
         // because a check returns void; in an act, which returns a QString, it would not compile.
         ASSERT_EQ(members.size(), 1);
         EXPECT_EQ(members[0].device.displayName, QStringLiteral("Desk"));
         EXPECT_EQ(members[0].addedAt.toMSecsSinceEpoch(), t.clock.ms() - 5000);
         // One discovery and two additions: the second addition signals although the device was
         // already a member.
         EXPECT_EQ(t.settledChanges(), 3);
     }},
    {"RemovingANonMemberLeavesTheGroupsTimeAndStillSignals",
     [](EdgeCases &t) {
         // The group's time was set when the file was opened, so after this step a removal that
         // touched the group would show the new time instead of the one 5000 ms earlier. The
         // device is not even a known one, and that is no refusal.
         t.clock.advanceMs(5000);
         return refusalOf([&] { await(t.repo->removeMember(QStringLiteral("default"), kD1)); });
     },
     "", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT updated_at_ms FROM device_groups;")), QString::number(t.clock.ms() - 5000));
         EXPECT_EQ(t.settledChanges(), 1);
     }},
    {"RemovingAMemberByUpperCaseId",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"));
         await(t.repo->addMembers(QStringLiteral("default"), {kD1}));
         t.clock.advanceMs(5000);
         return refusalOf([&] { await(t.repo->removeMember(QStringLiteral("default"), kD1.toUpper())); });
     },
     "", [](EdgeCases &t) {
         EXPECT_EQ(groupsText(t), QStringLiteral("*默认组:0"));
         EXPECT_EQ(t.shell(QStringLiteral("SELECT updated_at_ms FROM device_groups;")), QString::number(t.clock.ms()));
     }},
    {"RemoveFromAGroupThatDoesNotExist",
     [](EdgeCases &t) { return refusalOf([&] { await(t.repo->removeMember(QStringLiteral("nope"), kD1)); }); },
     "group_not_found", {}},
    {"IdentityMismatchInABatchWritesNothing",
     [](EdgeCases &t) {
         // Entered in lower case while the batch below gives the id in upper case, so the refusal
         // also shows that ids are folded before the identity check.
         t.identities.mismatching->insert(kD2);
         return refusalOf([&] {
             await(t.repo->upsertNearbyDevices({nearbyPeer(kD1, QStringLiteral("Desk")), nearbyPeer(kD2.toUpper(), QStringLiteral("Spoof")),
                                                nearbyPeer(kD3, QStringLiteral("Never asked"))}));
         });
     },
     "identity_mismatch", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT count(*) FROM known_devices;")), QStringLiteral("0"));
         // kD1 passed its check and still was not stored, and kD3 was not asked about: checking
         // comes before writing and stops at the first refusal.
         EXPECT_EQ(*t.identities.asked, (QStringList{kD1, kD2})) << "lower-cased ids, in order, up to the first refusal";
         EXPECT_EQ(t.settledChanges(), 0);
     }},
    {"AnEngineErrorOfTheCheckIsAnInvalidIdentity",
     [](EdgeCases &t) {
         // This id makes the check itself fail rather than answer no. The two outcomes have
         // separate codes, invalid_identity here and identity_mismatch in the case above.
         t.identities.unjudgeable->insert(kD1);
         return refusalOf([&] {
             await(t.repo->importTrustedDevices({{kD1, keyOf('k'), QStringLiteral("Desk"), QDateTime::currentDateTime()}}));
         });
     },
     "invalid_identity", [](EdgeCases &t) {
         EXPECT_EQ(t.shell(QStringLiteral("SELECT count(*) FROM known_devices;")), QStringLiteral("0"));
     }},
    {"NearbyDevicesAreStoredDiscoveredInLowerCase",
     [](EdgeCases &t) {
         return refusalOf([&] {
             // The first and third entries are the same device in different case, so three entries
             // give two rows, with name and platform taken from the third. In the expected text,
             // 11 is two comparisons that both came out true: first and last seen equal the
             // clock's time.
             await(t.repo->upsertNearbyDevices({nearbyPeer(kD1.toUpper(), QStringLiteral("Desk"), PeerPlatform::linux),
                                                nearbyPeer(kD2, QStringLiteral("Phone"), PeerPlatform::android),
                                                nearbyPeer(kD1, QStringLiteral("Desk 2"), PeerPlatform::macos)}));
         });
     },
     "", [](EdgeCases &t) {
         // One row per device; the later entry's values, in one transaction and one event.
         EXPECT_EQ(t.shell(QStringLiteral("SELECT group_concat(device_id || '|' || display_name || '|' || platform || '|' || "
                                          "source || '|' || (first_seen_at_ms = %1) || (last_seen_at_ms = %1) || '|' || "
                                          "hex(public_key), ' ') FROM (SELECT * FROM known_devices ORDER BY device_id);")
                               .arg(t.clock.ms())),
                   QStringLiteral("%1|Desk 2|macos|discovered|11|%3 %2|Phone|android|discovered|11|%3")
                       .arg(kD1, kD2, QString::fromLatin1(keyOf('k').toHex().toUpper())));
         EXPECT_EQ(t.settledChanges(), 1);
         const QList<KnownDevice> devices = await(t.repo->loadKnownDevices());
         ASSERT_EQ(devices.size(), 2);
         EXPECT_EQ(devices[0].displayName, QStringLiteral("Desk 2")) << "same time, then by name";
         EXPECT_EQ(devices[0].platform, PeerPlatform::macos);
         EXPECT_EQ(devices[1].source, KnownDeviceSource::discovered);
     }},
    {"TrustedImportKeepsTheDiscoveredNameAndPlatform",
     [](EdgeCases &t) {
         t.discover(kD1, QStringLiteral("Desk"), PeerPlatform::windows);
         // An acceptance one hour before the discovery, so that the check can tell whether an
         // import may move lastSeenAt backwards.
         const QDateTime earlier = t.clock.now->addSecs(-3600);
         return refusalOf([&] {
             await(t.repo->importTrustedDevices({{kD1, keyOf('n'), QStringLiteral("Old name"), earlier}}));
         });
     },
     "", [](EdgeCases &t) {
         const KnownDevice device = await(t.repo->loadKnownDevices()).at(0);
         EXPECT_EQ(device.displayName, QStringLiteral("Desk"));
         EXPECT_EQ(device.platform, PeerPlatform::windows);
         EXPECT_EQ(device.source, KnownDeviceSource::discovered);
         EXPECT_EQ(device.publicKey, keyOf('n')) << "the key is replaced";
         EXPECT_EQ(device.lastSeenAt.toMSecsSinceEpoch(), t.clock.ms()) << "an earlier acceptance does not lower it";
         EXPECT_EQ(device.firstSeenAt.toMSecsSinceEpoch(), t.clock.ms());
         // A later acceptance raises it, and still renames nothing.
         await(t.repo->importTrustedDevices({{kD1, keyOf('n'), QStringLiteral("Old name"), t.clock.now->addSecs(60)}}));
         const KnownDevice later = await(t.repo->loadKnownDevices()).at(0);
         EXPECT_EQ(later.lastSeenAt.toMSecsSinceEpoch(), t.clock.ms() + 60000);
         EXPECT_EQ(later.displayName, QStringLiteral("Desk"));
         EXPECT_EQ(later.firstSeenAt.toMSecsSinceEpoch(), t.clock.ms());
     }},
    {"TrustedOnlyTakesTheLatestAcceptedNameAndADiscoveryTakesOver",
     [](EdgeCases &t) {
         // Both acceptances lie in the past, 600 and 599 seconds ago. The later one supplies the
         // name "Second", while firstSeenAt stays at the earlier time.
         const QDateTime accepted = t.clock.now->addSecs(-600);
         await(t.repo->importTrustedDevices({{kD1, keyOf('k'), QStringLiteral("First"), accepted}}));
         await(t.repo->importTrustedDevices({{kD1, keyOf('k'), QStringLiteral("Second"), accepted.addSecs(1)}}));
         const KnownDevice trusted = await(t.repo->loadKnownDevices()).at(0);
         EXPECT_EQ(trusted.displayName, QStringLiteral("Second"));
         // An import carries no platform, so the field stays unset until a discovery supplies one.
         EXPECT_EQ(trusted.platform, std::nullopt);
         EXPECT_EQ(trusted.source, KnownDeviceSource::trusted);
         EXPECT_EQ(trusted.firstSeenAt, accepted) << "the acceptance time of the first write";
         t.discover(kD1, QStringLiteral("Desk"), PeerPlatform::ios);
         return QString();
     },
     "", [](EdgeCases &t) {
         const KnownDevice device = await(t.repo->loadKnownDevices()).at(0);
         EXPECT_EQ(device.displayName, QStringLiteral("Desk"));
         EXPECT_EQ(device.platform, PeerPlatform::ios);
         EXPECT_EQ(device.source, KnownDeviceSource::discovered);
     }},
    {"EmptyListsAndNoIdsDoNothing",
     [](EdgeCases &t) {
         await(t.repo->upsertNearbyDevices({}));
         await(t.repo->importTrustedDevices({}));
         // The group does not exist, yet there is no group_not_found: an empty id list returns
         // before the group is looked up.
         return refusalOf([&] { await(t.repo->addMembers(QStringLiteral("nope"), {})); });
     },
     "", [](EdgeCases &t) { EXPECT_EQ(t.settledChanges(), 0); }},
    {"AccentedNamesCompareExactlyBeyondTheAsciiLetters",
     [](EdgeCases &t) {
         // Only A to Z fold when names are compared, so Élan and élan can both be created. The
         // final "ÉLAN" keeps its É and folds the rest to "lan", which makes it clash with the
         // first of them and not with the second.
         await(t.repo->createGroup(QStringLiteral("Élan")));
         await(t.repo->createGroup(QStringLiteral("élan")));
         // Composed and decomposed é are different names too.
         await(t.repo->createGroup(QStringLiteral("caf\u00E9")));
         await(t.repo->createGroup(QStringLiteral("cafe\u0301")));
         await(t.repo->createGroup(QStringLiteral("研发组")));
         await(t.repo->createGroup(QStringLiteral("研發組")));
         // The ASCII letters of a name still fold.
         return refusalOf([&] { await(t.repo->createGroup(QStringLiteral("ÉLAN"))); });
     },
     "duplicate_name", [](EdgeCases &t) {
         // Stored byte for byte as given.
         EXPECT_EQ(t.shell(QStringLiteral("SELECT group_concat(hex(name), ' ') FROM (SELECT name FROM device_groups "
                                          "WHERE is_default = 0 ORDER BY created_at_ms, rowid);")),
                   hexList({QStringLiteral("Élan"), QStringLiteral("élan"), QStringLiteral("caf\u00E9"),
                            QStringLiteral("cafe\u0301"), QStringLiteral("研发组"), QStringLiteral("研發組")}));
         EXPECT_EQ(refusalOf([&] { await(t.repo->renameGroup(t.groupIdNamed(QStringLiteral("研發組")), QStringLiteral("研发组"))); }),
                   QStringLiteral("duplicate_name"));
         // The trailing space is trimmed first, so this is the same clash as the rename before it.
         EXPECT_EQ(refusalOf([&] { await(t.repo->renameGroup(t.groupIdNamed(QStringLiteral("研發組")), QStringLiteral("研发组 "))); }),
                   QStringLiteral("duplicate_name"));
         QStringList names;
         for (const DeviceGroup &g : await(t.repo->loadGroups()))
             names.append(g.name);
         // QString compares code units without normalizing, so finding both spellings shows that
         // neither was converted to the other on the way in or out.
         EXPECT_TRUE(names.contains(QStringLiteral("cafe\u0301")));
         EXPECT_TRUE(names.contains(QStringLiteral("caf\u00E9")));
     }},
    {"InvalidNameIsRefusedBeforeTheFileIsTouched",
     [](EdgeCases &t) {
         QString message;
         const QString code = refusalOf([&] {
             try {
                 await(t.repo->createGroup(QStringLiteral("a\nb")));
             } catch (const DeviceGroupFailure &f) {
                 message = f.message();
                 throw;
             }
         });
         EXPECT_EQ(message, QStringLiteral("A device group name must be on one line"));
         return code;
     },
     "invalid_name", {}},
};

// Uses the case's name in place of an index, so a failure is reported as
// Table/EdgeCases.BehaveAsTheDirectoryPromises/DuplicateNameByAsciiCase, for example.
INSTANTIATE_TEST_SUITE_P(Table, EdgeCases, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase> &info) { return std::string(info.param.name); });

// ---- opening, failure and disposal ---------------------------------------------------------------------

TEST_F(RepositoryTest, InvalidNamesAndEmptyWritesNeverOpenTheFile)
{
    // There is no initialize() here on purpose: names are checked, and empty lists returned,
    // before an operation opens the database, so the file must still be missing at the end.
    EXPECT_EQ(refusalOf([&] { await(repo->createGroup(QStringLiteral("  "))); }), QStringLiteral("invalid_name"));
    EXPECT_EQ(refusalOf([&] { await(repo->renameGroup(QStringLiteral("default"), QString(81, QLatin1Char('x')))); }),
              QStringLiteral("invalid_name"));
    await(repo->addMembers(QStringLiteral("default"), {}));
    await(repo->upsertNearbyDevices({}));
    EXPECT_FALSE(QFileInfo::exists(path()));
    EXPECT_EQ(settledChanges(), 0);
}

TEST_F(RepositoryTest, ChangesArriveLaterOncePerWriteAndTheStreamEndsOnDispose)
{
    // Subscribed before the first write, so the stream keeps both events until they are read. The
    // signal counter runs beside it and takes nothing from it.
    core::Subscription<core::StreamEvent> stream = repo->watchChanges();
    await(repo->createGroup(QStringLiteral("Lab")));
    EXPECT_EQ(changes, 0) << "delivered from the event loop, not inside the call";
    EXPECT_EQ(settledChanges(), 1);
    await(repo->renameGroup(groupIdNamed(QStringLiteral("Lab")), QStringLiteral("Lab 2")));
    // Two values are waiting, one for the creation and one for the rename; looking up the group's
    // id between them only reads and adds none.
    EXPECT_TRUE(await(stream.next()).has_value());
    EXPECT_TRUE(await(stream.next()).has_value());
    await(repo->dispose());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(await(stream.next()).has_value()) << "the stream ended with the change channel";
    core::Subscription<core::StreamEvent> late = repo->watchChanges();
    EXPECT_FALSE(await(late.next()).has_value()) << "a stream taken after the close is over at once";
}

TEST_F(RepositoryTest, AfterDisposeEveryOperationFailsAsDisposedAndASecondDisposeDoesNothing)
{
    await(repo->initialize());
    await(repo->dispose());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(repo->changesOpen());
    // Kept as functions so that each call gets its own try block and one failure does not stop the
    // others from being checked.
    const std::vector<std::function<void()>> calls = {
        [&] { await(repo->initialize()); },
        [&] { await(repo->loadGroups()); },
        [&] { await(repo->loadKnownDevices()); },
        [&] { await(repo->loadMembers(QStringLiteral("default"))); },
        [&] { await(repo->createGroup(QStringLiteral("Lab"))); },
        [&] { await(repo->deleteGroup(QStringLiteral("default"))); },
        [&] { await(repo->addMembers(QStringLiteral("default"), {kD1})); },
        [&] { await(repo->removeMember(QStringLiteral("default"), kD1)); },
        [&] { await(repo->upsertNearbyDevices({nearbyPeer(kD1, QStringLiteral("Desk"))})); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "an operation succeeded after dispose";
        } catch (const core::StateError &e) {
            // The message is compared as well, because StateError is also used for other failures,
            // such as a file of another schema version.
            EXPECT_EQ(e.message(), QStringLiteral("Device group repository has been disposed"));
        }
    }
    EXPECT_NO_THROW(await(repo->dispose()));
}

TEST_F(RepositoryTest, AFailedOpeningIsRememberedNeverRetriedAndFailsDispose)
{
    // A plain file where the databases folder belongs.
    QFile blocker(dir.path() + QStringLiteral("/databases"));
    // With a file in its place the folder cannot be made, so the opening has to fail.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString first;
    try {
        await(repo->initialize());
        ADD_FAILURE() << "the opening succeeded";
    } catch (const core::AppError &e) {
        first = e.message();
    }
    EXPECT_FALSE(first.isEmpty());
    // The folder can be made now, but the failure stays.
    ASSERT_TRUE(QFile::remove(blocker.fileName()));
    // The obstacle is gone by now, so a new attempt could succeed. Getting the first message
    // again, from a read and from a write, shows that the stored failure is answered instead.
    for (const auto &call : std::vector<std::function<void()>>{[&] { await(repo->loadGroups()); },
                                                                [&] { await(repo->createGroup(QStringLiteral("Lab"))); }}) {
        try {
            call();
            ADD_FAILURE() << "the opening was tried again";
        } catch (const core::AppError &e) {
            EXPECT_EQ(e.message(), first);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(path()));
    // Disposal waits on the same failed opening and reports it, and the change channel is left
    // open, so TearDown calls dispose() once more and ignores the error.
    EXPECT_THROW(await(repo->dispose()), core::AppError);
    EXPECT_TRUE(repo->changesOpen()) << "the change channel stays open after a failed opening";
    EXPECT_FALSE(closed);
}

// A file of another version is left exactly as it was, and the opening fails clearly.
struct ForeignVersion {
    const char *name;
    int version;
    // Chooses the expected exception: DatabaseTooNewError when true, UnknownSchemaVersionError
    // when false.
    bool tooNew;
};

void PrintTo(const ForeignVersion &c, std::ostream *out)
{
    *out << c.name;
}

// Built on the file fixture alone, without the ready-made repository, because the test has to put
// its own file in place before calling open().
class ForeignVersionFile : public test::DeviceGroupFileFixture, public ::testing::WithParamInterface<ForeignVersion> {};

TEST_P(ForeignVersionFile, IsLeftUntouchedAndTheOpeningFails)
{
    const ForeignVersion &c = GetParam();
    // The repository has not run yet, so the folder must be made here before the shell can create
    // a file in it.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    // The table shares its name with a real one but has other columns, so creating or altering the
    // schema in this file would change its digest.
    test::sqliteShell(path(), QStringLiteral("CREATE TABLE device_groups (id TEXT PRIMARY KEY, later_column BLOB); "
                                             "INSERT INTO device_groups VALUES ('g', x'00'); PRAGMA user_version = %1;")
                                  .arg(c.version));
    const QByteArray before = test::fileDigest(path());
    auto repo = open();
    try {
        await(repo->loadGroups());
        ADD_FAILURE() << "the opening succeeded";
    } catch (const core::DatabaseTooNewError &e) {
        EXPECT_TRUE(c.tooNew);
        EXPECT_EQ(e.recordedVersion(), c.version);
        EXPECT_TRUE(e.message().contains(QStringLiteral("device_groups.sqlite3"))) << e.message().toStdString();
    } catch (const core::UnknownSchemaVersionError &e) {
        EXPECT_FALSE(c.tooNew);
        EXPECT_EQ(e.recordedVersion(), c.version);
        EXPECT_TRUE(e.message().contains(QStringLiteral("device_groups.sqlite3"))) << e.message().toStdString();
    }
    // EXPECT_THROW also accepts derived classes, so this one line covers both of the version
    // errors caught above.
    EXPECT_THROW(await(repo->createGroup(QStringLiteral("Lab"))), core::StateError) << "the failure is remembered";
    EXPECT_EQ(test::fileDigest(path()), before);
    // A -wal file would mean that the opening had switched the journal mode before looking at the
    // version. The mode read next is still "delete", SQLite's default.
    EXPECT_FALSE(QFileInfo::exists(path() + QStringLiteral("-wal")));
    EXPECT_EQ(test::sqliteShell(path(), QStringLiteral("PRAGMA user_version; PRAGMA journal_mode;")),
              QStringLiteral("%1\ndelete").arg(c.version));

    // The program goes on without the directory: the coordinator over it logs and carries on.
    DeviceDirectoryCoordinator coordinator(repo, nullptr, nullptr);
    // The coordinator ends normally over a repository that failed to open, while the repository's
    // own dispose() on the next line still reports the failure.
    EXPECT_NO_THROW(await(coordinator.dispose()));
    EXPECT_THROW(await(repo->dispose()), core::StateError);
}

// The current schema version is 1: 2 is the nearest one above it, 1000 lies far above, and -1
// belongs to no known schema without being too new.
INSTANTIATE_TEST_SUITE_P(Versions, ForeignVersionFile,
                         ::testing::Values(ForeignVersion{"Two", 2, true}, ForeignVersion{"FarAhead", 1000, true},
                                           ForeignVersion{"Negative", -1, false}),
                         [](const ::testing::TestParamInfo<ForeignVersion> &info) { return std::string(info.param.name); });

TEST_F(RepositoryTest, RowsOtherWritersBrokeAreSkippedOrFailTheGroupLoad)
{
    // This first write also creates the file and its tables, which the SQL inserts below need.
    discover(kD1, QStringLiteral("Desk"));
    await(repo->addMembers(QStringLiteral("default"), {kD1}));
    // Rows the checks let through but the reader cannot use.
    shell(QStringLiteral("INSERT INTO known_devices VALUES ('%1', zeroblob(32), '   ', NULL, 'trusted', 1, 1); "
                         "INSERT INTO known_devices VALUES ('%2', zeroblob(32), 'Odd', 'linux', 'trusted', 'soon', 1); "
                         "INSERT INTO known_devices VALUES ('%3', zeroblob(32), 'Ok', NULL, 'trusted', 2, 2);")
              .arg(deviceIdOf('d'), deviceIdOf('e'), deviceIdOf('f')));
    // One way around the platform check: a row written before it, with the checks off.
    shell(QStringLiteral("PRAGMA ignore_check_constraints = ON; UPDATE known_devices SET platform = 'beos' WHERE device_id = '%1';")
              .arg(deviceIdOf('f')));
    QStringList names;
    for (const KnownDevice &d : await(repo->loadKnownDevices()))
        names.append(d.displayName + QLatin1Char(':') + (d.platform ? peer_transfer::peerPlatformName(*d.platform) : QStringLiteral("-")));
    // The blank name and the text 'soon' in a time column cost those two devices their place in
    // the list. The unknown platform 'beos' only leaves the platform unset, hence "Ok:-". Desk
    // comes first because it was seen at the clock's time and Ok at 2 ms.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Desk:windows"), QStringLiteral("Ok:-")}));
    EXPECT_EQ(await(repo->loadMembers(QStringLiteral("default"))).size(), 1);
    // Reading the members of an unknown group gives an empty list, whereas changing them is
    // refused with group_not_found.
    EXPECT_TRUE(await(repo->loadMembers(QStringLiteral("nope"))).isEmpty());

    // An INTEGER column of an ordinary SQLite table keeps text that is not a number, so the update
    // is accepted. Unlike a bad device row, which is skipped, a bad group row makes the whole load
    // fail.
    shell(QStringLiteral("UPDATE device_groups SET updated_at_ms = 'later';"));
    EXPECT_THROW(await(repo->loadGroups()), core::FormatException);
}

TEST_F(RepositoryTest, GroupsComeDefaultFirstThenMostRecentlyChangedThenByName)
{
    // beta and Alpha are created at the same clock time, beta first, so finding Alpha ahead of it
    // shows that the name decides between equal times, not the order of creation. Gamma is 10 ms
    // newer and precedes both, yet the older default group still comes first.
    await(repo->createGroup(QStringLiteral("beta")));
    await(repo->createGroup(QStringLiteral("Alpha")));
    clock.advanceMs(10);
    await(repo->createGroup(QStringLiteral("Gamma")));
    QStringList order;
    for (const DeviceGroup &g : await(repo->loadGroups()))
        order.append(g.name);
    EXPECT_EQ(order, (QStringList{QStringLiteral("默认组"), QStringLiteral("Gamma"), QStringLiteral("Alpha"), QStringLiteral("beta")}));
}

} // namespace
