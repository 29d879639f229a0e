/*
 * Pins the exact bytes the bridge codec writes and reads, and how a reply or a stream item becomes
 * a value or an exception. Encoding rows run a value through a BridgeWriter with recording
 * allocation functions and compare hex; decoding rows turn hex into a BridgeReader, read one value
 * and expect no byte to be left. Input that ends early or holds an impossible length or index must
 * raise a range error, while malformed UTF-8 and an unknown reply action must raise a format
 * error. The allocation logs are shared by the whole program, so the test that inspects them
 * clears them first.
 */
#include "engine/bridge_codec.h"
#include "engine/engine_errors.h"
#include "engine/engine_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

using namespace wendro;
using namespace wendro::engine;

namespace {

// The two capacities of one resize call, so a test can check the exact step, such as 8 to 16, and
// not just that the buffer grew.
struct ResizeCall {
    std::uint32_t from;
    std::uint32_t to;
};
// Both logs grow with the values encoded() writes, because it uses the same two functions; whoever
// reads them has to clear them first.
std::vector<std::uint32_t> g_created;
std::vector<ResizeCall> g_resized;

// malloc here, realloc in testResize and free in the tests work on the same block, so the three
// must stay on one allocator.
std::uint8_t *testCreate(std::uint32_t length)
{
    g_created.push_back(length);
    return static_cast<std::uint8_t *>(std::malloc(length));
}

// oldLength is only logged. realloc itself keeps the bytes written so far, which the writer relies
// on when it grows in the middle of a value.
std::uint8_t *testResize(std::uint8_t *buffer, std::uint32_t oldLength, std::uint32_t newLength)
{
    g_resized.push_back({oldLength, newLength});
    return static_cast<std::uint8_t *>(std::realloc(buffer, newLength));
}

// The bytes are fetched while the writer still holds its buffer. release() then hands the block
// over, and freeing it here keeps each table row from leaking one.
template<typename T>
QByteArray encoded(const T &value)
{
    BridgeWriter w(BufferFunctions{&testCreate, &testResize});
    write(w, value);
    const QByteArray bytes = w.bytes();
    std::free(w.release().data);
    return bytes;
}

// Spaces only group the fields for the reader: "02000000 6162" becomes six bytes, a little-endian
// length of 2 and two letters.
QByteArray hex(const char *h)
{
    QByteArray text(h);
    text.replace(' ', "");
    return QByteArray::fromHex(text);
}

// Reads one value and reports leftover bytes. Without the atEnd check, a reader that stopped too
// early could still return the right value.
template<typename T>
T decoded(const char *h)
{
    BridgeReader r(hex(h));
    T value{};
    read(r, value);
    EXPECT_TRUE(r.atEnd()) << "bytes left over in " << h;
    return value;
}

// The port 0x1f90 has two different bytes, so a wrong byte order would show: it must appear as 90
// 1f. kSamplePeerHex spells out this same record, so the two have to change together.
NearbyPeerDto samplePeer()
{
    return NearbyPeerDto{QStringLiteral("ab"), QStringLiteral("Mi"), QByteArray::fromHex("0102"),
                         PeerPlatformDto::linux, PeerAvailabilityDto::busy, QStringLiteral("10.0.0.7"),
                         std::uint16_t(0x1f90), QByteArray::fromHex("aa"), QByteArray()};
}

// ab, Mi, key 0102, platform 4, busy 1, host, port 8080, revision aa, empty engine data.
const char *kSamplePeerHex = "02000000 6162"
                             "02000000 4d69"
                             "02000000 0102"
                             "04000000"
                             "01000000"
                             "08000000 31302e302e302e37"
                             "901f"
                             "01000000 aa"
                             "00000000";

// encode is a plain function pointer, so the lambdas of the table must not capture. The value is
// built when its test runs, not when the table is registered.
struct EncodeCase {
    const char *name;
    QByteArray (*encode)();
    const char *bytes;
};

class BridgeEncoding : public ::testing::TestWithParam<EncodeCase> {};

// Both sides are compared as hex text so that a mismatch prints readable digits, even for bytes
// that are zero or not printable.
TEST_P(BridgeEncoding, WritesExactBytes)
{
    const auto &c = GetParam();
    EXPECT_EQ(c.encode().toHex(), hex(c.bytes).toHex()) << c.name;
}

// Numbers are little-endian, texts and byte strings carry a four-byte length, an optional starts
// with 00 or 01 and an enumeration is its index in four bytes. Lengths count bytes: the two
// Chinese characters give 6. The tests are named by index because the row names hold spaces, which
// a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeEncoding,
    ::testing::Values(
        EncodeCase{"true", [] { return encoded(true); }, "01"},
        EncodeCase{"false", [] { return encoded(false); }, "00"},
        EncodeCase{"u16 keeps little-endian order", [] { return encoded(std::uint16_t(0x1234)); }, "3412"},
        EncodeCase{"u32", [] { return encoded(std::uint32_t(0x01020304)); }, "04030201"},
        EncodeCase{"u64 from a negative app integer is two's complement", [] { return encoded(std::int64_t(-1)); },
                   "ffffffffffffffff"},
        EncodeCase{"u64 max app integer", [] { return encoded(std::numeric_limits<std::int64_t>::max()); },
                   "ffffffffffffff7f"},
        EncodeCase{"i32 negative", [] { return encoded(std::int32_t(-2)); }, "feffffff"},
        EncodeCase{"empty text is only its zero length", [] { return encoded(QString()); }, "00000000"},
        EncodeCase{"two Chinese characters are six bytes", [] { return encoded(QStringLiteral("渡格")); },
                   "06000000 e6b8a1 e6a0bc"},
        EncodeCase{"absent optional text is one zero byte", [] { return encoded(std::optional<QString>()); }, "00"},
        EncodeCase{"present optional text", [] { return encoded(std::optional<QString>(QStringLiteral("a"))); },
                   "01 01000000 61"},
        EncodeCase{"byte string", [] { return encoded(QByteArray::fromHex("00ff")); }, "02000000 00ff"},
        EncodeCase{"enum by index", [] { return encoded(CommitProfileDto::windowsAtomicReplaceV1); }, "02000000"},
        EncodeCase{"linux identity source is appended last", [] { return encoded(IdentitySourceDto::linuxKeyfileEd25519); },
                   "03000000"},
        EncodeCase{"list of zero records", [] { return encoded(QList<TransferFolderFileDto>{}); }, "00000000"},
        EncodeCase{"list of texts", [] { return encoded(QStringList{QStringLiteral("a"), QString()}); },
                   "02000000 01000000 61 00000000"},
        EncodeCase{"stream sink is its port as decimal text", [] { return encoded(Sink{1234}); }, "04000000 31323334"},
        EncodeCase{"call-back handle is 8 bytes", [] { return encoded(Callback{0x0102030405060708}); }, "0807060504030201"},
        EncodeCase{"peer record fields in place", [] { return encoded(samplePeer()); }, kSamplePeerHex},
        EncodeCase{"verifyDeviceIdentity writes the key before the device id",
                   [] { return encoded(verifyDeviceIdentityArgs{QByteArray::fromHex("ee"), QStringLiteral("d")}); },
                   "01000000 ee 01000000 64"},
        EncodeCase{"startPresence without interface writes 0 for both optionals",
                   [] {
                       // 7 fills the first eight bytes and 9 the last eight. Between them, true is
                       // 01 and each absent optional is a lone 00, with nothing in place of the
                       // missing text or number.
                       return encoded(startPresenceArgs{7, QStringLiteral("PC"), PeerPlatformDto::linux, true,
                                                        std::nullopt, std::nullopt, Callback{9}});
                   },
                   "0700000000000000 02000000 5043 04000000 01 00 00 0900000000000000"},
        EncodeCase{"startPresence with an interface",
                   [] {
                       // With both present, 01 precedes the length 4 and "eth0", and another 01
                       // precedes the four bytes of 3.
                       return encoded(startPresenceArgs{7, QStringLiteral("PC"), PeerPlatformDto::macos, false,
                                                        QStringLiteral("eth0"), std::uint32_t(3), Callback{9}});
                   },
                   "0700000000000000 02000000 5043 02000000 00 01 04000000 65746830 01 03000000 0900000000000000"},
        EncodeCase{"sendOffer of a file without transfer id: resume flag present, folder one zero byte",
                   [] {
                       // After the peer, 00 is the absent transfer id and 01 00 a resume flag that
                       // is present and false, which differs from an absent one. The two closing
                       // 00 are the optionals left empty.
                       return encoded(sendOfferArgs{1, samplePeer(), std::nullopt, false, QStringLiteral("t"),
                                                    QStringLiteral("f"), 5, std::nullopt, std::nullopt});
                   },
                   "0100000000000000 " /* peer follows */
                   "02000000 6162 02000000 4d69 02000000 0102 04000000 01000000 08000000 31302e302e302e37 901f 01000000 aa 00000000"
                   "00 01 00 01000000 74 01000000 66 0500000000000000 00 00"},
        EncodeCase{"folder record",
                   [] {
                       // 1000 is 0x3e8, so it is written e8 03 and six zero bytes. The member
                       // record follows its list count directly, without a marker of its own.
                       return encoded(TransferFolderDto{QStringLiteral("d"), QStringList{QStringLiteral("s")},
                                                        {TransferFolderFileDto{QStringLiteral("s/x"), 3, 1000, QStringLiteral("t")}}});
                   },
                   "01000000 64 01000000 01000000 73 01000000 03000000 732f78 0300000000000000 e803000000000000 01000000 74"}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(BridgeWriterBuffer, StartsAtEightAndGrowsToTwiceOrTheNeededSize)
{
    // The encoding rows may have run before in the same process and left their calls here.
    g_created.clear();
    g_resized.clear();
    {
        BridgeWriter w(BufferFunctions{&testCreate, &testResize});
        write(w, std::int64_t(1));
        EXPECT_TRUE(g_resized.empty()) << "8 bytes fit the first buffer";
        // The ninth byte does not fit. Nine is less than twice eight, so the writer doubles to 16.
        write(w, true);
        ASSERT_EQ(g_resized.size(), 1u);
        EXPECT_EQ(g_resized[0].from, 8u);
        EXPECT_EQ(g_resized[0].to, 16u);
        // Nine bytes are held and the prefix makes 13, still within 16. The 100 bytes then need
        // 113, more than twice 16, so exactly 113 is requested.
        write(w, QByteArray(100, 'x'));
        ASSERT_EQ(g_resized.size(), 2u) << "the length prefix still fits; the bytes do not";
        EXPECT_EQ(g_resized[1].from, 16u);
        EXPECT_EQ(g_resized[1].to, 113u) << "the needed size when it is more than twice";
        // release() passes ownership of the block to the caller, together with its length and
        // capacity; the test has to free it.
        const EngineBuffer buffer = w.release();
        EXPECT_EQ(buffer.length, 113u);
        EXPECT_EQ(buffer.capacity, 113u);
        std::free(buffer.data);
    }
    // One creation in all: growth goes through the resize function and not through a second
    // create.
    EXPECT_EQ(g_created, std::vector<std::uint32_t>{8});
}

TEST(BridgeDecoding, ScalarsFollowTheReadingRules)
{
    EXPECT_TRUE(decoded<bool>("02")) << "any non-zero byte is true";
    EXPECT_FALSE(decoded<bool>("00"));
    // Values above the signed range are clamped to its maximum instead of turning negative. So
    // eight ff bytes read as 2^63 - 1, although writing -1 produces those same bytes: negative
    // numbers do not survive a round trip.
    EXPECT_EQ(decoded<std::int64_t>("0500000000000080"), std::numeric_limits<std::int64_t>::max()) << "2^63 + 5";
    EXPECT_EQ(decoded<std::int64_t>("0000000000000080"), std::numeric_limits<std::int64_t>::max()) << "2^63";
    EXPECT_EQ(decoded<std::int64_t>("ffffffffffffffff"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(decoded<std::int64_t>("ffffffffffffff7f"), std::numeric_limits<std::int64_t>::max()) << "2^63 - 1";
    // 02 01 is 2 + 1 * 256 = 258.
    EXPECT_EQ(decoded<std::int64_t>("0201000000000000"), 258);
    EXPECT_EQ(decoded<std::uint16_t>("ffff"), 65535);
    EXPECT_EQ(decoded<std::uint32_t>("ffffffff"), 4294967295u);
    EXPECT_EQ(decoded<QString>("06000000 e6b8a1 e6a0bc"), QStringLiteral("渡格"));
    EXPECT_EQ(decoded<QString>("00000000"), QString());
    // A leading U+FEFF is a character of the text, as the engine keeps it, not a marker to drop.
    EXPECT_EQ(decoded<QString>("05000000 efbbbf 4142"), QString(QChar(0xFEFF)) + QStringLiteral("AB"));
    // Two marks in a row catch a decoder that drops just the first: it would return one character
    // instead of two.
    EXPECT_EQ(decoded<QString>("06000000 efbbbf efbbbf"), QString(2, QChar(0xFEFF)));
    EXPECT_EQ(decoded<std::optional<QString>>("00"), std::nullopt);
    EXPECT_EQ(decoded<QByteArray>("03000000 000102"), QByteArray::fromHex("000102"));
    EXPECT_EQ(decoded<PeerPlatformDto>("04000000"), PeerPlatformDto::linux);
    EXPECT_EQ(decoded<StableErrorCode>("11000000"), StableErrorCode::fileAccessLost);
}

// decode takes the reader and returns nothing, so that rows of different value types fit one
// function pointer type.
struct BadCase {
    const char *name;
    void (*decode)(BridgeReader &);
    const char *bytes;
    bool formatError; // else a range error
};

class BridgeDecodingErrors : public ::testing::TestWithParam<BadCase> {};

// The kind of exception is part of the contract: a row fails when the other kind is raised, not
// only when nothing is.
TEST_P(BridgeDecodingErrors, RefusesWithTheRightError)
{
    const auto &c = GetParam();
    BridgeReader r(hex(c.bytes));
    if (c.formatError)
        EXPECT_THROW(c.decode(r), core::FormatException) << c.name;
    else
        EXPECT_THROW(c.decode(r), core::RangeError) << c.name;
}

// The value is dropped, since only the exception counts here. Unlike decoded(), it does not look
// for leftover bytes.
template<typename T>
void decodeInto(BridgeReader &r)
{
    T value{};
    read(r, value);
}

// ffffffff is -1 as a signed length and must not pass for an empty list. Index 3 comes right after
// the last commit profile, which is 2. The UTF-8 rows have a correct length prefix, so only the
// text is at fault: c3 lacks its continuation byte, c0 80 is an overlong zero, ed a0 80 a
// surrogate, and e6 b8 two bytes of three.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeDecodingErrors,
    ::testing::Values(
        BadCase{"empty input for a boolean", &decodeInto<bool>, "", false},
        BadCase{"u32 with three bytes", &decodeInto<std::uint32_t>, "010203", false},
        BadCase{"u64 with seven bytes", &decodeInto<std::int64_t>, "01020304050607", false},
        BadCase{"negative text length", &decodeInto<QString>, "ffffffff", false},
        BadCase{"negative byte-string length", &decodeInto<QByteArray>, "feffffff", false},
        BadCase{"negative list count is not an empty list", &decodeInto<QList<NearbyPeerDto>>, "ffffffff", false},
        BadCase{"text longer than the reply", &decodeInto<QString>, "05000000 6162", false},
        BadCase{"enumeration index past the end", &decodeInto<CommitProfileDto>, "03000000", false},
        BadCase{"negative enumeration index", &decodeInto<TransferStageDto>, "ffffffff", false},
        BadCase{"stage index 11", &decodeInto<TransferStageDto>, "0b000000", false},
        BadCase{"error code 20", &decodeInto<StableErrorCode>, "14000000", false},
        BadCase{"optional present but missing", &decodeInto<std::optional<QString>>, "01", false},
        BadCase{"record ending early", &decodeInto<TransferFailureDto>, "0b000000 01", false},
        BadCase{"broken UTF-8", &decodeInto<QString>, "02000000 c328", true},
        BadCase{"overlong UTF-8", &decodeInto<QString>, "02000000 c080", true},
        BadCase{"UTF-8 surrogate", &decodeInto<QString>, "03000000 eda080", true},
        BadCase{"truncated UTF-8 sequence", &decodeInto<QString>, "02000000 e6b8", true}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Each absent optional takes exactly one byte. Taking more or fewer for any of them would shift
// the later fields, so the correct size, count and expiry at the end vouch for the whole layout.
TEST(BridgeDecoding, OfferWithEveryOptionalAbsent)
{
    const auto offer = decoded<IncomingTransferOfferDto>(
        "03000000 6f2d31" // offer id "o-1"
        "00"              // no transfer id
        "00"              // no resume flag
        "02000000 6162 02000000 4d69 02000000 0102 04000000 01000000 08000000 31302e302e302e37 901f 01000000 aa 00000000"
        "05000000 612e747874" // a.txt
        "0010000000000000"    // 4096
        "00"                  // no media type
        "00"                  // not a folder
        "01000000 00000000"   // one file, no directories
        "e8030000 00000000"); // expiry 1000 ms
    EXPECT_EQ(offer.offerId, QStringLiteral("o-1"));
    EXPECT_FALSE(offer.transferId.has_value());
    EXPECT_FALSE(offer.resumeRequested.has_value());
    EXPECT_EQ(offer.peer, samplePeer());
    EXPECT_EQ(offer.fileName, QStringLiteral("a.txt"));
    EXPECT_EQ(offer.sizeBytes, 4096);
    EXPECT_FALSE(offer.mediaType.has_value());
    EXPECT_EQ(offer.fileCount, 1u);
    EXPECT_EQ(offer.expiresAtMs, 1000);
}

// The failure's code 0b is 11, cancelled, and its detail is 14 bytes long. The statistics are
// filled with 1 to 8, so value8 being 8 shows that the seven before it were read as eight bytes
// each, in order.
TEST(BridgeDecoding, SnapshotWithFailureStatisticsAndDetail)
{
    const auto snapshot = decoded<TransferSnapshotDto>(
        "08000000"          // failed
        "0a00000000000000"  // transferred 10
        "6400000000000000"  // total 100
        "01 01000000 66"    // current file "f"
        "01000000 02000000" // 1 of 2 files
        "01 01000000 61"    // source digest "a"
        "00"                // no target digest
        "01 0b000000 01 01 0e000000 706565725f63616e63656c6c6564" // failure: cancelled, retryable, detail
        "01 0100000000000000 0200000000000000 0300000000000000 0400000000000000 0500000000000000 "
        "0600000000000000 0700000000000000 0800000000000000 00000000" // first statistics
        "00"                                                          // no second statistics
        "01 00000000" // posix commit profile
        "01 03000000" // linux key file
        "00"          // no handle type
        "00 00 00"    // three texts
        "01 00 01"    // flags
        "01 10000000 636c65616e75705f6661696c65643a78"); // detail "cleanup_failed:x"
    EXPECT_EQ(snapshot.stage, TransferStageDto::failed);
    EXPECT_EQ(snapshot.transferredBytes, 10);
    EXPECT_EQ(snapshot.currentFile, QStringLiteral("f"));
    ASSERT_TRUE(snapshot.failure.has_value());
    EXPECT_EQ(snapshot.failure->code, StableErrorCode::cancelled);
    EXPECT_TRUE(snapshot.failure->retryable);
    ASSERT_TRUE(snapshot.firstQuicStats.has_value());
    EXPECT_EQ(snapshot.firstQuicStats->value8, 8);
    EXPECT_FALSE(snapshot.secondQuicStats.has_value());
    EXPECT_EQ(snapshot.commitProfile, CommitProfileDto::posixAtomicV1);
    EXPECT_EQ(snapshot.identitySource, IdentitySourceDto::linuxKeyfileEd25519);
    EXPECT_TRUE(snapshot.firstFlag);
    EXPECT_FALSE(snapshot.secondFlag);
    EXPECT_EQ(snapshot.detail, QStringLiteral("cleanup_failed:x"));
}

// Wraps the bytes as the engine would deliver them; a ChannelValue made from a QString is the
// other form, which decodeReply refuses.
channel::ChannelValue reply(const char *h)
{
    return channel::ChannelValue(hex(h));
}

// The first byte selects the outcome: 00 a result, 01 a typed error, 03 an engine failure with a
// text. Other values, and replies that are not bytes, raise a format error.
TEST(ReplyFraming, ActionsDecideResultOrError)
{
    EXPECT_EQ(decodeReply<std::int64_t>(reply("00 2a00000000000000"), true), 42);
    EXPECT_NO_THROW(decodeReply<Unit>(reply("00"), true));

    try {
        // Code 5 is authenticationFailed, 01 marks it retryable, 00 leaves the token unconsumed,
        // and three bytes spell "bad".
        decodeReply<Unit>(reply("01 05000000 01 00 03000000 626164"), true);
        FAIL() << "an error reply must raise";
    } catch (const TransferApiException &e) {
        EXPECT_EQ(e.error().code, StableErrorCode::authenticationFailed);
        EXPECT_TRUE(e.error().retryable);
        EXPECT_FALSE(e.error().tokenConsumed);
        EXPECT_EQ(e.error().message, QStringLiteral("bad"));
    }

    try {
        // false says that the call has no error decoder. The error reply then becomes a format
        // error that quotes the raw bytes, so the cause is not lost.
        decodeReply<std::int64_t>(reply("01 0f000000 00 00 00000000"), false);
        FAIL() << "a call without an error decoder cannot parse the error";
    } catch (const core::FormatException &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("cannot parse"))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("010f000000"))) << "the raw bytes";
    }

    try {
        decodeReply<Unit>(reply("03 04000000 6f6f7073"), true);
        FAIL();
    } catch (const EngineFailure &e) {
        EXPECT_EQ(e.message(), QStringLiteral("oops"));
    }

    EXPECT_THROW(decodeReply<Unit>(reply("07"), true), core::FormatException);
    EXPECT_THROW(decodeReply<Unit>(reply(""), true), core::RangeError);
    EXPECT_THROW(decodeReply<Unit>(channel::ChannelValue(QStringLiteral("00")), true), core::FormatException)
        << "a reply in another form than bytes";
    EXPECT_THROW(decodeReply<std::int64_t>(reply("00 2a000000"), true), core::RangeError) << "short result";
}

// 00 carries an item, 01 an error text, 02 ends the stream and 03 is an engine failure. An empty
// list is an item; the end of the stream is an empty optional, and the two must not be confused.
TEST(ReplyFraming, StreamItems)
{
    EXPECT_EQ(decodeStreamItem<QList<NearbyPeerDto>>(reply("00 00000000")), QList<NearbyPeerDto>{});
    EXPECT_EQ(decodeStreamItem<QList<NearbyPeerDto>>(reply("02")), std::nullopt);
    try {
        decodeStreamItem<IncomingQuickTextDto>(reply("01 04000000 676f6e65"));
        FAIL();
    } catch (const EngineStreamError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("gone"));
    }
    EXPECT_THROW(decodeStreamItem<IncomingQuickTextDto>(reply("03 00000000")), EngineFailure);
}

// Codec names are camel case and domain texts snake case, so each capital becomes an underscore
// and its small letter: fileAccessLost turns into file_access_lost. Comparing by index also
// catches two entries in a different order.
TEST(BridgeSchema, EnumerationNamesMatchTheDomain)
{
    for (int i = 0; i < EnumInfo<StableErrorCode>::count; ++i) {
        QString snake;
        for (const char *p = EnumInfo<StableErrorCode>::names[i]; *p; ++p) {
            if (*p >= 'A' && *p <= 'Z')
                snake += QStringLiteral("_") + QLatin1Char(char(*p - 'A' + 'a'));
            else
                snake += QLatin1Char(*p);
        }
        EXPECT_EQ(peer_transfer::stableErrorCodeText(static_cast<StableErrorCode>(i)), snake);
    }
    // Operation kinds have the same spelling on both sides and are compared without conversion.
    for (int i = 0; i < EnumInfo<PlatformOperationKindDto>::count; ++i)
        EXPECT_EQ(peer_transfer::platformOperationKindText(static_cast<PlatformOperationKindDto>(i)),
                  QLatin1StringView(EnumInfo<PlatformOperationKindDto>::names[i]));
}

} // namespace
