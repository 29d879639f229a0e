/*
 * Checks how PeerTrustStore keeps accepted peers as one JSON text in a PreferencesStore and how it
 * tells a known peer from a new one. The fixture gives each test its own preferences file in a
 * temporary folder, and make() builds a store over it with a verifier and a clock that read the
 * fixture's fields. Tests either seed the stored text before the store first reads it, or accept
 * peers through the store and then look at the text. A second make() over the same preferences has
 * to read the text afresh, so it shows what was really written.
 */
#include "infrastructure/presence/peer_trust_store.h"

#include "core/errors.h"
#include "support/async_test.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;
using wendro::core::PreferencesStore;
using wendro::test::await;

namespace {

// The store must use exactly this key, since the tests seed and read the text without going
// through it.
const QString kKey = QStringLiteral("wend.transfer.peer_trust.v1");
const QString kId1 = QStringLiteral("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const QString kId2 = QStringLiteral("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
// Three 0xFB bytes encode to "-_v7", so this key uses both characters in which URL-safe base64
// differs from the plain alphabet.
const QByteArray kKey1(32, char(0xFB));

// Bytes 100 to 131. The last four lie above 127, so the key also covers bytes that are negative
// where char is signed.
QByteArray key2()
{
    QByteArray k;
    for (int i = 100; i < 132; ++i)
        k.append(char(i));
    return k;
}

// The list that Python's json and base64 modules write for the two peers below.
const QString kTwoPeers = QString::fromUtf8(
    R"([{"deviceId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","publicKey":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","displayName":" Mac 渡 ","acceptedAt":2000},)"
    R"({"deviceId":"__________________________________________8","publicKey":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","displayName":"Büro","acceptedAt":1000}])");

NearbyPeer peer(QString id, QByteArray key, QString name)
{
    NearbyPeer p;
    p.deviceId = std::move(id);
    p.publicKey = std::move(key);
    p.displayName = std::move(name);
    return p;
}

// State shared by the store tests. The store's callbacks hold a pointer to this object, so a store
// made here must not be used after the fixture is gone.
class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override { prefs = await(PreferencesStore::load(dir.filePath(QStringLiteral("p.json")))); }

    // Builds a separate store over the same prefs. The callbacks read rejectedKeys, verifierThrows
    // and now when they are called, so a test can change these after the store exists.
    std::unique_ptr<PeerTrustStore> make()
    {
        return std::make_unique<PeerTrustStore>(
            prefs,
            [this](QString id, QByteArray key) -> QCoro::Task<bool> {
                // Recorded before the throw or the answer, so verified lists the ids in the order
                // the store asked about them, even when verification fails.
                verified.append(id);
                // The co_return below makes this lambda a coroutine, so the exception reaches the
                // store when it awaits the task, not at the call itself.
                if (verifierThrows)
                    throw std::runtime_error("engine gone");
                co_return !rejectedKeys.contains(key);
            },
            [this] { return now; });
    }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs;
    QList<QByteArray> rejectedKeys;
    QStringList verified;
    bool verifierThrows = false;
    // Milliseconds since the epoch, handed out by the store's clock. Tests move it by hand to put
    // acceptances in order.
    qint64 now = 1000;
};

TEST_F(TrustStoreTest, WritesTheExactListSortedByDeviceId)
{
    auto store = make();
    // Accepted first and given in upper case, yet written second and read back in lower case: ids
    // are normalised, and the list follows the id, not the order of acceptance.
    await(store->markAccepted(peer(kId2.toUpper(), key2(), QStringLiteral("Büro"))));
    now = 2000;
    await(store->markAccepted(peer(kId1, kKey1, QStringLiteral(" Mac 渡 "))));
    // The whole text is compared, so field order, missing padding, unescaped non-ASCII letters and
    // the spaces kept around the name are all part of the stored format.
    EXPECT_EQ(prefs->getString(kKey), kTwoPeers);

    const QList<TrustedPeerIdentity> accepted = await(store->loadAcceptedPeers());
    ASSERT_EQ(accepted.size(), 2);
    EXPECT_EQ(accepted[0].deviceId, kId1); // newest first
    EXPECT_EQ(accepted[0].displayName, QStringLiteral(" Mac 渡 "));
    EXPECT_EQ(accepted[0].acceptedAt, QDateTime::fromMSecsSinceEpoch(2000));
    EXPECT_EQ(accepted[1].deviceId, kId2);
    EXPECT_EQ(accepted[1].publicKey, key2());
}

TEST_F(TrustStoreTest, ReadsTheStoredListAndAnswersStatus)
{
    ASSERT_TRUE(await(prefs->setString(kKey, kTwoPeers)));
    auto store = make();
    // An upper case id finds the stored entry, and the different name "x" does not matter once id
    // and key match.
    EXPECT_EQ(await(store->statusFor(peer(kId1.toUpper(), kKey1, QStringLiteral("x")))), PeerTrustStatus::known);
    // Known id, other key: the name decides between sameNameNew and newDevice.
    EXPECT_EQ(await(store->statusFor(peer(kId1, key2(), QStringLiteral("Büro")))), PeerTrustStatus::sameNameNew);
    // The stored name is "Büro", so this shows that names are compared with regard to case.
    EXPECT_EQ(await(store->statusFor(peer(kId1, key2(), QStringLiteral("büro")))), PeerTrustStatus::newDevice);
    // The stored name has a space at each end, so the trimmed form does not match it.
    EXPECT_EQ(await(store->statusFor(peer(kId1, key2(), QStringLiteral("Mac 渡")))), PeerTrustStatus::newDevice);
    EXPECT_EQ(verified, (QStringList{kId1, kId2})); // loaded once, verified in array order
}

struct UnreadableCase {
    const char *title;
    QString stored;
    qsizetype kept = 0; // entries still read: a list that is not one keeps none, a bad entry only itself
};

// GoogleTest finds this overload through the parameter's namespace and prints the title instead of
// the raw bytes of the struct.
void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.title; }

class UnreadableStore : public TrustStoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Holds kId1 with kKey1, the pair the parameterised test asks about, so that pair is known exactly
// when this entry was read.
const QString kGood1 = QStringLiteral(
    R"({"deviceId":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","publicKey":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","displayName":"A","acceptedAt":5})");

// Puts the entry under test after a good one, so a case also shows that a bad neighbour does not
// take the good entry with it.
QString withSecond(const char *second)
{
    return u'[' + kGood1 + u',' + QString::fromUtf8(second) + u']';
}

// Thirty-two readable entries and, among them, one with a key the verifier refuses (as a
// small-order key is refused).
QString thirtyTwoAndOneBad()
{
    QStringList entries;
    // Ids run from 0x20 to 0x40 repeated, so none is a duplicate. The refused key sits at index
    // 16, with readable entries on both sides of it.
    for (int i = 0; i < 33; ++i) {
        QByteArray id(32, char(0x20 + i));
        const QByteArray key = i == 16 ? QByteArray(32, char(0x11)) : QByteArray(32, char(0x40 + i));
        const auto b64 = [](const QByteArray &bytes) {
            return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        };
        // The two-string arg() fills %1 and %2 in one pass; the later arg(i) then fills both
        // places marked %3, the name and the time.
        entries << QStringLiteral(R"({"deviceId":"%1","publicKey":"%2","displayName":"D%3","acceptedAt":%3})")
                       .arg(b64(id), b64(key))
                       .arg(i);
    }
    return u'[' + entries.join(u',') + u']';
}

TEST_P(UnreadableStore, OnlyWhatCannotBeReadIsLeftOutAndTheTextIsKept)
{
    ASSERT_TRUE(await(prefs->setString(kKey, GetParam().stored)));
    // The key that thirtyTwoAndOneBad() gives its entry at index 16.
    rejectedKeys.append(QByteArray(32, char(0x11)));
    auto store = make();
    // The list of thirty-two keeps entries but does not contain kGood1, and none of its names is
    // "A", so there the answer is still newDevice.
    EXPECT_EQ(await(store->statusFor(peer(kId1, kKey1, QStringLiteral("A")))),
              GetParam().kept > 0 && GetParam().stored.contains(kGood1) ? PeerTrustStatus::known : PeerTrustStatus::newDevice);
    EXPECT_EQ(await(store->loadAcceptedPeers()).size(), GetParam().kept);
    // Reading alone must not rewrite the list, even when entries were left out.
    EXPECT_EQ(prefs->getString(kKey), GetParam().stored);

    // A new acceptance writes the entries read and the new one, and keeps the stored text
    // beside them.
    await(store->markAccepted(peer(kId2, key2(), QStringLiteral("Büro"))));
    EXPECT_EQ(prefs->getString(QStringLiteral("wend.transfer.peer_trust.v1.unreadable")), GetParam().stored);
    // Several cases carry kId2 in their bad entry. That entry was not read, so accepting kId2 adds
    // one and replaces nothing; the longest list grows from 32 to 33.
    EXPECT_EQ(await(store->loadAcceptedPeers()).size(), GetParam().kept + 1);
    // What was written reads back whole.
    auto reread = make();
    EXPECT_EQ(await(reread->loadAcceptedPeers()).size(), GetParam().kept + 1);
}

// Each case gives the stored text and the number of entries that survive it, 0 by default. In the
// duplicate case one of the two equal entries stays, so the count is 1.
INSTANTIATE_TEST_SUITE_P(
    Lists, UnreadableStore,
    ::testing::Values(
        UnreadableCase{"not JSON", QStringLiteral("[{")}, UnreadableCase{"not a list", QStringLiteral("{}")},
        UnreadableCase{"element not an object", withSecond("7"), 1},
        UnreadableCase{"negative time", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","displayName":"B","acceptedAt":-1})"), 1},
        UnreadableCase{"fractional time", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","displayName":"B","acceptedAt":1.5})"), 1},
        UnreadableCase{"blank name", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","displayName":"  ","acceptedAt":1})"), 1},
        UnreadableCase{"short key", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"ZGVm","displayName":"B","acceptedAt":1})"), 1},
        UnreadableCase{"key not base64", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"Z*VmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM","displayName":"B","acceptedAt":1})"), 1},
        UnreadableCase{"duplicate id", u'[' + kGood1 + u',' + kGood1 + u']', 1},
        UnreadableCase{"identity the verifier rejects", withSecond(R"({"deviceId":"__________________________________________8","publicKey":"EREREREREREREREREREREREREREREREREREREREREQ","displayName":"B","acceptedAt":1})"), 1},
        UnreadableCase{"bad entry first", QStringLiteral("[7,") + kGood1 + u']', 1},
        UnreadableCase{"thirty-two entries and one refused key", thirtyTwoAndOneBad(), 32}),
    [](const auto &info) {
        // GoogleTest does not accept spaces or hyphens in test names, so "not JSON" becomes
        // "not_JSON". Titles must stay distinct after this change.
        std::string name;
        for (const char c : std::string(info.param.title))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(TrustStoreTest, PaddedIdReadsLikeUnpadded)
{
    // The id's 32 bytes take 43 characters unpadded, and one "=" makes 44. The quote in the
    // pattern ties the match to the end of the value, and the copy is needed because replace()
    // edits in place.
    ASSERT_TRUE(await(prefs->setString(kKey, QString(kTwoPeers).replace(QStringLiteral("HB0eHyA\""), QStringLiteral("HB0eHyA=\"")))));
    auto store = make();
    EXPECT_EQ(await(store->statusFor(peer(kId1, kKey1, QStringLiteral("x")))), PeerTrustStatus::known);
}

// A throwing verifier differs from one that says no: it empties the whole result, not one entry,
// and the exception does not reach the caller.
TEST_F(TrustStoreTest, VerifierFailureWhileLoadingIsAnEmptyStore)
{
    ASSERT_TRUE(await(prefs->setString(kKey, kTwoPeers)));
    verifierThrows = true;
    auto store = make();
    EXPECT_TRUE(await(store->loadAcceptedPeers()).isEmpty());
}

struct RefusalCase {
    const char *title;
    NearbyPeer peer;
    const char *message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.title; }

class Refusal : public TrustStoreTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each peer breaks one rule. The exact message is compared, and the missing key shows that not
// even an empty list was stored.
TEST_P(Refusal, NothingIsWritten)
{
    rejectedKeys.append(QByteArray(32, char(0x22)));
    auto store = make();
    try {
        await(store->markAccepted(GetParam().peer));
        // Without this, a call that accepted the peer would go on past the catch block unnoticed.
        FAIL() << "accepted";
    } catch (const wendro::core::FormatException &error) {
        EXPECT_EQ(error.message(), QString::fromUtf8(GetParam().message));
    }
    EXPECT_FALSE(prefs->containsKey(kKey));
}

// 62 hex digits make 31 bytes, while 64 times "g" has the right length but the wrong alphabet. A
// short key and a refused key share one message.
INSTANTIATE_TEST_SUITE_P(
    Peers, Refusal,
    ::testing::Values(
        RefusalCase{"short id", peer(kId1.left(62), kKey1, QStringLiteral("A")), "device ID must be 32-byte hex"},
        RefusalCase{"id not hex", peer(QString(64, u'g'), kKey1, QStringLiteral("A")), "device ID must be 32-byte hex"},
        RefusalCase{"short key", peer(kId1, QByteArray(31, 'k'), QStringLiteral("A")), "peer identity does not match device ID"},
        RefusalCase{"verifier says no", peer(kId1, QByteArray(32, char(0x22)), QStringLiteral("A")),
                    "peer identity does not match device ID"},
        RefusalCase{"blank name", peer(kId1, kKey1, QStringLiteral(" \t")), "peer display name must not be blank"}));

TEST_F(TrustStoreTest, FailedWriteKeepsTheCachedEntries)
{
    auto store = make();
    await(store->markAccepted(peer(kId1, kKey1, QStringLiteral("A"))));
    // A folder in the file's place makes every later write fail.
    QFile::remove(prefs->filePath());
    // Creates p.json itself as a folder with x inside it. The first acceptance has to come
    // earlier, while the path can still be written.
    ASSERT_TRUE(QDir().mkpath(prefs->filePath() + QStringLiteral("/x")));
    EXPECT_THROW(await(store->markAccepted(peer(kId2, key2(), QStringLiteral("B")))), wendro::core::StateError);
    const auto accepted = await(store->loadAcceptedPeers());
    // The peer whose write failed must not stay in memory, or the store would report a trust that
    // is lost on the next load.
    ASSERT_EQ(accepted.size(), 1);
    EXPECT_EQ(accepted[0].deviceId, kId1);
}

// Starts three acceptances before awaiting any of them. If each wrote from its own earlier
// snapshot, the last write would drop another's entry.
TEST_F(TrustStoreTest, OverlappingAcceptancesKeepBothAndTheNewerName)
{
    auto store = make();
    auto first = store->markAccepted(peer(kId1, kKey1, QStringLiteral("A")));
    auto second = store->markAccepted(peer(kId2, key2(), QStringLiteral("B")));
    now = 3000;
    auto third = store->markAccepted(peer(kId1, kKey1, QStringLiteral("A2")));
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    const auto accepted = await(store->loadAcceptedPeers());
    // The third call has the id of the first, so it replaces that entry, with the new name and
    // time, and two remain.
    ASSERT_EQ(accepted.size(), 2);
    EXPECT_EQ(accepted[0].displayName, QStringLiteral("A2"));
    EXPECT_EQ(accepted[0].acceptedAt, QDateTime::fromMSecsSinceEpoch(3000));
    // A fresh store reads the stored text, so this catches an entry that was kept in memory but
    // lost in the writing.
    auto reread = make();
    EXPECT_EQ(await(reread->loadAcceptedPeers()).size(), 2);
}

} // namespace
