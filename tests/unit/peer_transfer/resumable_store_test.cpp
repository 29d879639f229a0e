// The resumable task record's JSON form and the store that keeps every task in the preferences.
#include "core/errors.h"
#include "core/preferences_store.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_store.h"
#include "support/async_test.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <regex>

using namespace wendro;
using namespace wendro::peer_transfer;
using Json = nlohmann::ordered_json;

namespace {

// The key as callers of the preferences store use it. In the file itself it carries a "wendro."
// prefix, which the Python test has to add.
const QString kKey = QString::fromLatin1(ResumableTransferStore::kPreferenceKey);

// Repeats one digit 32 times, the length a transfer id must have. Pass a lower-case hex digit:
// upper-case ids are rejected when a task is read.
QString hexId(char digit)
{
    return QString(32, QLatin1Char(digit));
}

// Builds a task that passes every reading rule: one file, no directory, and an expiry exactly
// seven days (604,800,000 ms) after the update time. Keep `transferred` within 0 to 1000, the
// size, or the entry will not be read back. The fingerprint stays unset.
ResumableTransferTask sampleTask(const QString &id, std::int64_t transferred = 0)
{
    ResumableTransferTask task;
    task.transferId = id;
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = QString(64, QLatin1Char('d'));
    task.peerDisplayName = QStringLiteral("Desk");
    task.fileName = QStringLiteral("movie.mkv");
    task.sizeBytes = 1000;
    task.isFolder = false;
    task.fileCount = 1;
    task.directoryCount = 0;
    task.createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
    task.updatedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'456);
    task.expiresAt = QDateTime::fromMSecsSinceEpoch(1'700'604'800'456);
    task.transferredBytes = transferred;
    return task;
}

// Starting from the task's own JSON keeps the entry acceptable, so a test that edits one member
// knows that its edit caused a rejection.
Json validEntry(const QString &id = hexId('a'))
{
    return sampleTask(id).toJson();
}

class StoreTest : public ::testing::Test {
protected:
    // Loading the same name again gives an object filled from the file on disk, inside a temporary
    // folder that belongs to the single test.
    std::shared_ptr<core::PreferencesStore> preferences(const QString &name = QStringLiteral("p/prefs.json"))
    {
        return test::await(core::PreferencesStore::load(dir.filePath(name)));
    }
    // Writes the raw text, then loads a second object from the same file, so the store under test
    // starts from what was really saved and not from values still in memory.
    std::shared_ptr<core::PreferencesStore> withStored(const QString &text)
    {
        auto prefs = preferences();
        EXPECT_TRUE(test::await(prefs->setString(kKey, text)));
        return test::await(core::PreferencesStore::load(prefs->filePath()));
    }
    // Keeps the store's own order, so comparisons with this list check positions as well as
    // membership.
    static QStringList ids(const ResumableTransferStore &store)
    {
        QStringList list;
        for (const ResumableTransferTask &task : store.tasks())
            list.append(task.transferId);
        return list;
    }
    // Every further write is refused: the preferences folder becomes a plain file.
    void refuseWrites(const std::shared_ptr<core::PreferencesStore> &prefs)
    {
        // The default name lies in the subfolder "p", so only that is removed. A name without a
        // subfolder would make this delete the whole temporary directory.
        const QString folder = QFileInfo(prefs->filePath()).absolutePath();
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        // A failed ASSERT leaves only this helper, not the calling test, and is allowed here
        // because the function returns void.
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    QTemporaryDir dir;
};

TEST(ResumableTaskJson, FourteenMembersInOrderWithIntegerTimesAndNullFingerprint)
{
    ResumableTransferTask task = sampleTask(hexId('b'), 250);
    const std::string text = task.toJson().dump();
    // Comparing the whole text fixes the member order, the compact form and the millisecond
    // integers at once; a parsed comparison would miss a changed order.
    EXPECT_EQ(text, "{\"transferId\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"direction\":\"outgoing\","
                    "\"peerDeviceId\":\"" + std::string(64, 'd') + "\",\"peerDisplayName\":\"Desk\","
                    "\"fileName\":\"movie.mkv\",\"sizeBytes\":1000,\"isFolder\":false,\"fileCount\":1,"
                    "\"directoryCount\":0,\"createdAt\":1700000000123,\"updatedAt\":1700000000456,"
                    "\"expiresAt\":1700604800456,\"transferredBytes\":250,\"sourceManifestFingerprint\":null}");
    // fromJson returns an optional, and an empty one is unequal to any task, so this also checks
    // that the entry was accepted.
    EXPECT_EQ(ResumableTransferTask::fromJson(task.toJson()), task);

    task.direction = ResumableTransferDirection::incoming;
    task.isFolder = true;
    task.fileCount = 3;
    task.directoryCount = 2;
    task.sourceManifestFingerprint = QString(64, QLatin1Char('0'));
    task.fileName = QStringLiteral("照片 \"2024\"");
    // This time the JSON goes through text and back, which covers the escaped quotes and the
    // non-ASCII name. The counts of 3 and 2 are allowed only because isFolder is true.
    EXPECT_EQ(ResumableTransferTask::fromJson(Json::parse(task.toJson().dump())), task);
}

TEST(ResumableTaskJson, CopyWithProgressReplacesOnlyItsThreeFields)
{
    const ResumableTransferTask task = sampleTask(hexId('c'));
    const QDateTime later = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // The arguments are the expiry, the byte count and the update time, in that order. The two
    // dates differ by seven days, so swapping them would show.
    const ResumableTransferTask copy = task.copyWithProgress(later.addDays(7), 600, later);
    // Starting from the untouched task means that the other eleven fields, createdAt among them,
    // are compared too.
    ResumableTransferTask expected = task;
    expected.expiresAt = later.addDays(7);
    expected.updatedAt = later;
    expected.transferredBytes = 600;
    EXPECT_EQ(copy, expected);
}

// One change to a valid entry and whether the result may still be read. The name becomes part of
// the test's name, so it must be unique and hold only letters and digits.
struct EntryCase {
    const char *name;
    std::function<void(Json &)> edit;
    bool accepted;
};

class ResumableTaskEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ResumableTaskEntries, AreReadOnlyWhenEveryRuleHolds)
{
    Json entry = validEntry();
    GetParam().edit(entry);
    // A broken rule is expected to give an empty optional; an exception from fromJson would fail
    // the case.
    EXPECT_EQ(ResumableTransferTask::fromJson(entry).has_value(), GetParam().accepted);
}

// Several cases sit on a limit: with a size of 1000, 1000 transferred bytes pass and 1001 do not,
// and 1 << 63 is one more than a signed 64-bit integer can hold. Whole numbers written as 10.0 or
// 1e3 are refused because the parser holds them as floating point. The exponent case edits the
// text, as dump() would not write that form by itself.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResumableTaskEntries,
    ::testing::Values(
        EntryCase{"Valid", [](Json &) {}, true},
        EntryCase{"FurtherKeysIgnored", [](Json &e) { e["extra"] = 1; }, true},
        EntryCase{"FingerprintMissing", [](Json &e) { e.erase("sourceManifestFingerprint"); }, true},
        EntryCase{"Fingerprint64", [](Json &e) { e["sourceManifestFingerprint"] = std::string(64, 'f'); }, true},
        EntryCase{"Fingerprint63", [](Json &e) { e["sourceManifestFingerprint"] = std::string(63, 'f'); }, false},
        EntryCase{"FingerprintUpper", [](Json &e) { e["sourceManifestFingerprint"] = std::string(64, 'F'); }, false},
        EntryCase{"TransferredAboveSize", [](Json &e) { e["transferredBytes"] = 1001; }, false},
        EntryCase{"TransferredNegative", [](Json &e) { e["transferredBytes"] = -1; }, false},
        EntryCase{"TransferredEqualsSize", [](Json &e) { e["transferredBytes"] = 1000; }, true},
        EntryCase{"FileWithTwoFiles", [](Json &e) { e["fileCount"] = 2; }, false},
        EntryCase{"FileWithDirectory", [](Json &e) { e["directoryCount"] = 1; }, false},
        EntryCase{"FolderWithManyFiles", [](Json &e) { e["isFolder"] = true; e["fileCount"] = 2; e["directoryCount"] = 4; }, true},
        EntryCase{"IdUpperCase", [](Json &e) { e["transferId"] = std::string(32, 'A'); }, false},
        EntryCase{"Id31Digits", [](Json &e) { e["transferId"] = std::string(31, 'a'); }, false},
        EntryCase{"IdNotText", [](Json &e) { e["transferId"] = 5; }, false},
        EntryCase{"SizeWithFraction", [](Json &e) { e["sizeBytes"] = 10.0; }, false},
        EntryCase{"SizeWithExponent", [](Json &e) { e = Json::parse(std::regex_replace(e.dump(), std::regex("\"sizeBytes\":1000"), "\"sizeBytes\":1e3")); }, false},
        EntryCase{"SizeNegative", [](Json &e) { e["sizeBytes"] = -5; }, false},
        EntryCase{"SizeAboveInt64", [](Json &e) { e["sizeBytes"] = std::uint64_t(1) << 63; }, false},
        EntryCase{"DirectionUpload", [](Json &e) { e["direction"] = "upload"; }, false},
        EntryCase{"DirectionMissing", [](Json &e) { e.erase("direction"); }, false},
        EntryCase{"IsFolderAsNumber", [](Json &e) { e["isFolder"] = 0; }, false},
        EntryCase{"EmptyDeviceId", [](Json &e) { e["peerDeviceId"] = ""; }, false},
        EntryCase{"EmptyDisplayName", [](Json &e) { e["peerDisplayName"] = ""; }, false},
        EntryCase{"FileNameNull", [](Json &e) { e["fileName"] = nullptr; }, false},
        EntryCase{"CreatedAtText", [](Json &e) { e["createdAt"] = "1700000000123"; }, false},
        EntryCase{"ExpiresAtMissing", [](Json &e) { e.erase("expiresAt"); }, false},
        EntryCase{"TimeOutsideTheDateRange", [](Json &e) { e["updatedAt"] = std::numeric_limits<std::int64_t>::max(); }, false},
        EntryCase{"NotAnObject", [](Json &e) { e = Json::array({1, 2}); }, false}),
    [](const ::testing::TestParamInfo<EntryCase> &info) { return std::string(info.param.name); });

// A raw preference text, the ids that should load from it in order, and whether the text must be
// saved under the unreadable key at the next write.
struct StoredCase {
    const char *name;
    std::string stored;
    QStringList loaded;
    bool keptAside;
};

// StoreTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StoredTexts : public StoreTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredTexts, LoadEveryReadableTaskAndKeepTheUnreadableTextAside)
{
    auto prefs = withStored(QString::fromStdString(GetParam().stored));
    ResumableTransferStore store(prefs);
    EXPECT_EQ(ids(store), GetParam().loaded);

    // The next write replaces the stored list; what could not be read is kept aside first.
    ResumableTransferTask fresh = sampleTask(hexId('e'));
    test::await(store.put(fresh));
    QStringList expected = GetParam().loaded;
    expected.append(fresh.transferId);
    EXPECT_EQ(ids(store), expected);
    // Reading the file again proves that the new list reached the disk and not just the store's
    // memory.
    auto reloaded = test::await(core::PreferencesStore::load(prefs->filePath()));
    EXPECT_EQ(ids(ResumableTransferStore(reloaded)), expected);
    const std::optional<QString> aside = reloaded->getString(QString::fromLatin1(ResumableTransferStore::kUnreadableKey));
    // The complete original text is kept, readable entries included. For "[1,<task a>]" task a
    // loads normally, yet the copy still holds both the number and the task.
    if (GetParam().keptAside)
        EXPECT_EQ(aside, QString::fromStdString(GetParam().stored));
    else
        EXPECT_FALSE(aside.has_value());
}

// Two entries that differ only in their id, as compact text ready to be joined into a stored list.
const std::string kA = validEntry(hexId('a')).dump();
const std::string kB = validEntry(hexId('b')).dump();

// One bad entry costs only itself: the 31-digit id between a and b is dropped while both
// neighbours load. Text that is not a JSON array yields no tasks at all.
INSTANTIATE_TEST_SUITE_P(
    Loading, StoredTexts,
    ::testing::Values(
        StoredCase{"Empty", "", {}, false},
        StoredCase{"EmptyArray", "[]", {}, false},
        StoredCase{"ObjectNotArray", "{\"a\":1}", {}, true},
        StoredCase{"InvalidJson", "[{\"transferId\":", {}, true},
        StoredCase{"NumberBesideValidTask", "[1," + kA + "]", {hexId('a')}, true},
        StoredCase{"InvalidEntryBetweenValidOnes",
                   "[" + kA + ",{\"transferId\":\"" + std::string(31, 'c') + "\"}," + kB + "]", {hexId('a'), hexId('b')}, true},
        StoredCase{"TwoValid", "[" + kA + "," + kB + "]", {hexId('a'), hexId('b')}, false}),
    [](const ::testing::TestParamInfo<StoredCase> &info) { return std::string(info.param.name); });

TEST_F(StoreTest, MissingPreferenceGivesAnEmptyStore)
{
    ResumableTransferStore store(preferences());
    EXPECT_TRUE(store.tasks().isEmpty());
}

TEST_F(StoreTest, ADuplicateIdKeepsTheLaterValuesAtTheEarlierPlace)
{
    Json later = validEntry(hexId('a'));
    later["transferredBytes"] = 700;
    // The list holds a with 0 bytes, then b, then a with 700. It loads as a with 700 followed by
    // b.
    ResumableTransferStore store(withStored(QString::fromStdString("[" + kA + "," + kB + "," + later.dump() + "]")));
    EXPECT_EQ(ids(store), (QStringList{hexId('a'), hexId('b')}));
    EXPECT_EQ(store.find(hexId('a'))->transferredBytes, 700);
}

TEST_F(StoreTest, PutReplacesInPlaceAndARemovedIdReturnsAtTheEnd)
{
    auto prefs = preferences();
    ResumableTransferStore store(prefs);
    test::await(store.put(sampleTask(hexId('a'))));
    test::await(store.put(sampleTask(hexId('b'))));
    // Same id, so a takes 99 bytes and stays ahead of b.
    test::await(store.put(sampleTask(hexId('a'), 99)));
    EXPECT_EQ(ids(store), (QStringList{hexId('a'), hexId('b')}));
    EXPECT_EQ(store.find(hexId('a'))->transferredBytes, 99);

    test::await(store.remove(hexId('a')));
    test::await(store.remove(hexId('0'))); // absent: nothing changes
    // Once removed, a has lost its place, so this put adds it after b.
    test::await(store.put(sampleTask(hexId('a'))));
    EXPECT_EQ(ids(store), (QStringList{hexId('b'), hexId('a')}));

    // The stored text is one compact array in the store's order, readable by any JSON reader.
    const QString stored = *prefs->getString(kKey);
    // Looking for blanks in the whole text works only because the sample's names contain none; a
    // file name with a space would fail here.
    EXPECT_FALSE(stored.contains(QLatin1Char(' ')) || stored.contains(QLatin1Char('\n')));
    const Json list = Json::parse(stored.toStdString());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["transferId"], hexId('b').toStdString());
    EXPECT_EQ(list[1]["transferId"], hexId('a').toStdString());
}

TEST_F(StoreTest, StoredFileIsReadableByPython)
{
    auto prefs = preferences();
    ResumableTransferStore store(prefs);
    ResumableTransferTask task = sampleTask(hexId('a'), 5);
    task.fileName = QStringLiteral("数据 \"q\".bin");
    test::await(store.put(task));
    QProcess python;
    // The task list is a JSON string inside the JSON preferences file, hence json.load followed by
    // json.loads. Index 13 is the fourteenth key, so the printed name also checks the member
    // order.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys; d=json.load(open(sys.argv[1])); t=json.loads(d['wendro.%1']); "
                                 "e=t[0]; print(len(t), list(e.keys())[13], e['fileName'], e['transferredBytes'], "
                                 "e['sourceManifestFingerprint'])")
                      .arg(kKey),
                  prefs->filePath()});
    // Needs python3 on the PATH; if it cannot start, the wait returns false and the test stops
    // here. The output is then read as UTF-8, so Python must print in that encoding.
    ASSERT_TRUE(python.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
              QStringLiteral("1 sourceManifestFingerprint 数据 \"q\".bin 5 None"));
}

TEST_F(StoreTest, FindIncomingNeedsTheIncomingDirectionAndTheExactDevice)
{
    ResumableTransferStore store(preferences());
    ResumableTransferTask incoming = sampleTask(hexId('a'));
    incoming.direction = ResumableTransferDirection::incoming;
    test::await(store.put(incoming));
    test::await(store.put(sampleTask(hexId('b'))));
    const QString device = incoming.peerDeviceId;
    // Each refusal below changes one thing: another device, the same device id in upper case, or
    // task b, which has the right device but is outgoing.
    EXPECT_TRUE(store.findIncoming(device, hexId('a')).has_value());
    EXPECT_FALSE(store.findIncoming(QString(64, QLatin1Char('e')), hexId('a')).has_value());
    EXPECT_FALSE(store.findIncoming(device.toUpper(), hexId('a')).has_value());
    EXPECT_FALSE(store.findIncoming(device, hexId('b')).has_value());
}

TEST_F(StoreTest, ExpiredIncludesATaskExpiringExactlyNow)
{
    ResumableTransferStore store(preferences());
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'750'000'000'000);
    ResumableTransferTask past = sampleTask(hexId('a'));
    past.expiresAt = now.addMSecs(-1);
    ResumableTransferTask exact = sampleTask(hexId('b'));
    exact.expiresAt = now;
    ResumableTransferTask future = sampleTask(hexId('c'));
    future.expiresAt = now.addMSecs(1);
    // The tasks are put in the order c, b, a, so the expected b, a shows that the result follows
    // the store's order and not the expiry times. Task c, one millisecond ahead of now, is left
    // out.
    for (const auto &task : {future, exact, past})
        test::await(store.put(task));
    QStringList expired;
    for (const auto &task : store.expired(now))
        expired.append(task.transferId);
    EXPECT_EQ(expired, (QStringList{hexId('b'), hexId('a')}));
}

TEST_F(StoreTest, ARefusedWriteFailsWithAStateErrorAndLeavesTheMapAsItWas)
{
    auto prefs = preferences();
    ResumableTransferStore store(prefs);
    test::await(store.put(sampleTask(hexId('a'), 10)));
    // The first put must come before this, so that there is a saved state for the failed changes
    // to leave intact.
    refuseWrites(prefs);
    try {
        test::await(store.put(sampleTask(hexId('a'), 20)));
        FAIL() << "the write was refused";
    } catch (const core::StateError &error) {
        // The message is compared word for word, so rewording it in the store means changing it
        // here too.
        EXPECT_EQ(error.message(), QStringLiteral("无法保存断点续传任务"));
    }
    EXPECT_EQ(store.find(hexId('a'))->transferredBytes, 10);
    // A refused removal must leave the task in memory as well; otherwise the store would disagree
    // with the file until the next load.
    EXPECT_THROW(test::await(store.remove(hexId('a'))), core::StateError);
    EXPECT_TRUE(store.find(hexId('a')).has_value());
    EXPECT_THROW(test::await(store.put(sampleTask(hexId('b')))), core::StateError);
    EXPECT_EQ(ids(store), QStringList{hexId('a')});
}

TEST_F(StoreTest, WritesMadeWithoutAwaitingRunInCallOrderAndEachHoldsTheEarlierOnes)
{
    auto prefs = preferences();
    ResumableTransferStore store(prefs);
    QStringList written;
    // Takes a copy of the stored text at every change of this key, so the states in between can be
    // checked and not just the last one.
    QObject::connect(prefs.get(), &core::PreferencesStore::changed, prefs.get(), [&](const QString &key) {
        if (key == kKey)
            written.append(*prefs->getString(kKey));
    });
    // A QCoro task starts when it is called, not when it is awaited, so all four changes are under
    // way before the first await.
    QCoro::Task<void> first = store.put(sampleTask(hexId('a')));
    QCoro::Task<void> second = store.put(sampleTask(hexId('b')));
    QCoro::Task<void> third = store.remove(hexId('a'));
    QCoro::Task<void> fourth = store.put(sampleTask(hexId('c'), 3));
    // Awaiting the last call first shows that the order of writing comes from the calls and not
    // from the awaits.
    test::await(std::move(fourth));
    test::await(std::move(first));
    test::await(std::move(second));
    test::await(std::move(third));
    ASSERT_EQ(written.size(), 4);
    const auto idsOf = [](const QString &text) {
        QStringList list;
        for (const Json &entry : Json::parse(text.toStdString()))
            list.append(QString::fromStdString(entry["transferId"].get<std::string>()));
        return list;
    };
    // The four texts hold a, then a and b, then b, then b and c. The removal counts as a write of
    // its own, and no change is merged with another.
    EXPECT_EQ(idsOf(written[0]), QStringList{hexId('a')});
    EXPECT_EQ(idsOf(written[1]), (QStringList{hexId('a'), hexId('b')}));
    EXPECT_EQ(idsOf(written[2]), QStringList{hexId('b')});
    EXPECT_EQ(idsOf(written[3]), (QStringList{hexId('b'), hexId('c')}));
    EXPECT_EQ(ids(ResumableTransferStore(test::await(core::PreferencesStore::load(prefs->filePath())))),
              (QStringList{hexId('b'), hexId('c')}));
}

TEST_F(StoreTest, AfterARefusedWriteTheNextQueuedChangeProceeds)
{
    auto prefs = preferences();
    ResumableTransferStore store(prefs);
    const QString folder = QFileInfo(prefs->filePath()).absolutePath();
    refuseWrites(prefs);
    QCoro::Task<void> refused = store.put(sampleTask(hexId('a')));
    EXPECT_THROW(test::await(std::move(refused)), core::StateError);
    // This removes the blocking file but does not restore the folder, so the next put relies on
    // the preferences store to create it.
    QFile::remove(folder);
    test::await(store.put(sampleTask(hexId('b'))));
    // Only b is present: the refused task a is neither kept nor written along with the later
    // change.
    EXPECT_EQ(ids(store), QStringList{hexId('b')});
}

} // namespace
