#include "channel/message_codec.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <limits>

using namespace wendro::channel;

namespace {

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(QByteArray(h));
}

struct EncodeCase {
    const char *name;
    ChannelValue value;
    const char *bytes;
};

class CodecTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(CodecTable, EncodesToExactBytesAndDecodesBack)
{
    const auto &c = GetParam();
    EXPECT_EQ(MessageCodec::encode(c.value).toHex(), hex(c.bytes).toHex()) << c.name;
    EXPECT_EQ(MessageCodec::decode(hex(c.bytes)), c.value) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Values, CodecTable,
    ::testing::Values(
        EncodeCase{"null", ChannelValue(), "00"},
        EncodeCase{"false", ChannelValue(false), "01"},
        EncodeCase{"true", ChannelValue(true), "02"},
        EncodeCase{"zero", ChannelValue(0), "030000000000000000"},
        EncodeCase{"minus one", ChannelValue(-1), "03ffffffffffffffff"},
        EncodeCase{"int64 max", ChannelValue(std::numeric_limits<long long>::max()), "03ffffffffffffff7f"},
        EncodeCase{"int64 min", ChannelValue(std::numeric_limits<long long>::min()), "030000000000000080"},
        EncodeCase{"2^32", ChannelValue(4294967296LL), "030000000001000000"},
        EncodeCase{"double 1.5", ChannelValue(1.5), "04000000000000f83f"},
        EncodeCase{"double -0", ChannelValue(-0.0), "040000000000000080"},
        EncodeCase{"empty string", ChannelValue(QString()), "0500000000"},
        EncodeCase{"ascii", ChannelValue(QStringLiteral("ab")), "05020000006162"},
        EncodeCase{"chinese", ChannelValue(QStringLiteral("渡格")), "0506000000e6b8a1e6a0bc"},
        EncodeCase{"emoji", ChannelValue(QString::fromUtf8("\xF0\x9F\x98\x80")), "0504000000f09f9880"},
        EncodeCase{"empty bytes", ChannelValue(QByteArray()), "0600000000"},
        EncodeCase{"bytes", ChannelValue(QByteArray::fromHex("00ff")), "060200000000ff"},
        EncodeCase{"list of ints is not bytes", ChannelValue(ChannelList{0, 255}),
                   "0702000000" "030000000000000000" "03ff00000000000000"},
        EncodeCase{"empty list", ChannelValue(ChannelList{}), "0700000000"},
        EncodeCase{"empty map", ChannelValue(ChannelMap{}), "0800000000"},
        EncodeCase{"map keeps order",
                   ChannelValue(ChannelMap{{QStringLiteral("b"), true}, {QStringLiteral("a"), ChannelValue()}}),
                   "08020000000100000062020100000061" "00"},
        EncodeCase{"nested", ChannelValue(ChannelList{ChannelMap{{QStringLiteral("k"), ChannelList{}}}}),
                   "07010000000801000000010000006b0700000000"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (auto &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

struct BadInput {
    const char *name;
    const char *bytes;
};

class CodecRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(CodecRejects, MalformedInputIsAnError)
{
    EXPECT_THROW(MessageCodec::decode(hex(GetParam().bytes)), CodecError) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, CodecRejects,
    ::testing::Values(BadInput{"empty", ""},
                      BadInput{"unknown tag", "09"},
                      BadInput{"int truncated", "03000000"},
                      BadInput{"double truncated", "04000000000000f8"},
                      BadInput{"string length past end", "0505000000616263"},
                      BadInput{"length truncated", "050100"},
                      BadInput{"invalid utf8", "0502000000c328"},
                      BadInput{"lone surrogate utf8", "0503000000eda080"},
                      BadInput{"list count past end", "07ffffffff00"},
                      BadInput{"map count past end", "08ffffff7f"},
                      BadInput{"duplicate key", "0802000000010000006100010000006100"},
                      BadInput{"trailing bytes", "0000"},
                      BadInput{"map key truncated", "08010000000500000061"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (auto &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(MessageCodec, ALeadingByteOrderMarkIsKeptAndDecodingIsStable)
{
    const QString name = QString(QChar(0xFEFF)) + QStringLiteral("notes.txt");
    const QByteArray bytes = MessageCodec::encode(ChannelMap{{name, name}});
    EXPECT_EQ(bytes.count("\xEF\xBB\xBF"), 2) << "both texts keep their first character";
    const ChannelValue decoded = MessageCodec::decode(bytes);
    ASSERT_TRUE(decoded.isMap());
    EXPECT_EQ(decoded.toMap().keys(), QList<QString>{name});
    EXPECT_EQ(decoded[name].toString(), name);
    EXPECT_EQ(MessageCodec::encode(decoded), bytes);
}

TEST(MessageCodec, ALargeMapDecodesWholeInOrderAndAKeyRepeatedAtTheEndIsRefused)
{
    constexpr int kKeys = 40000;
    ChannelMap map;
    QList<QPair<QString, ChannelValue>> entries;
    for (int i = 0; i < kKeys; ++i)
        entries.append({QStringLiteral("key-%1").arg(kKeys - i), i});
    const QByteArray bytes = MessageCodec::encode(ChannelMap::fromUniqueEntries(entries));
    const ChannelValue decoded = MessageCodec::decode(bytes);
    ASSERT_EQ(decoded.toMap().size(), kKeys);
    EXPECT_EQ(decoded.toMap().entries().first().first, QStringLiteral("key-40000"));
    EXPECT_EQ(decoded.toMap().entries().last().second, ChannelValue(kKeys - 1));

    entries.append({QStringLiteral("key-17"), 0});
    EXPECT_THROW(MessageCodec::decode(MessageCodec::encode(ChannelMap::fromUniqueEntries(entries))), CodecError);
}

// Maps one after another in a list, as the host answers a folder's files: each decodes to its
// own keys, whether a key repeats the one before it at its place, differs from it, or has the
// same bytes read as Latin-1 ("Ã©" then "é"); a repeat inside one map and bad UTF-8 are still
// refused.
TEST(MessageCodec, MapsInAListEachKeepTheirOwnKeys)
{
    const QString latin = QString::fromUtf8("\xC3\x83\xC2\xA9"); // "Ã©"
    const QString accented = QString::fromUtf8("\xC3\xA9");        // "é"
    auto map = [](std::initializer_list<QString> keys) {
        QList<QPair<QString, ChannelValue>> entries;
        int i = 0;
        for (const QString &key : keys)
            entries.append({key, ++i});
        return ChannelValue(ChannelMap::fromUniqueEntries(entries));
    };
    const ChannelValue list(ChannelList{
        map({QStringLiteral("path"), QStringLiteral("size")}), map({QStringLiteral("path"), QStringLiteral("size")}),
        map({QStringLiteral("pat"), QStringLiteral("sizf")}), map({QStringLiteral("size"), QStringLiteral("path")}),
        map({latin, QStringLiteral("ab")}), map({accented, QStringLiteral("ab")}), map({QStringLiteral("ab")}),
        map({}), map({QStringLiteral("path"), QStringLiteral("size"), QStringLiteral("x")})});
    const ChannelValue decoded = MessageCodec::decode(MessageCodec::encode(list));
    EXPECT_EQ(decoded, list);
    ASSERT_TRUE(decoded.isList());
    for (const ChannelValue &item : decoded.toList()) {
        for (const auto &[key, value] : item.toMap().entries())
            EXPECT_EQ(item[key], value) << key.toStdString();
    }

    // [{"ab": null}, {<bytes>: null}]
    auto secondKey = [](const char *keyBytes) {
        const QByteArray key = QByteArray::fromHex(keyBytes);
        QByteArray bytes = hex("07020000000801000000020000006162" "00" "0801000000");
        const quint32 n = qToLittleEndian(quint32(key.size()));
        bytes.append(reinterpret_cast<const char *>(&n), 4).append(key).append('\0');
        return bytes;
    };
    EXPECT_EQ(MessageCodec::decode(secondKey("6162")).toList()[1].toMap().keys(), QList<QString>{QStringLiteral("ab")});
    EXPECT_EQ(MessageCodec::decode(secondKey("c3a9")).toList()[1].toMap().keys(), QList<QString>{accented});
    EXPECT_THROW(MessageCodec::decode(secondKey("c328")), CodecError);
    const ChannelValue repeated(ChannelList{
        map({QStringLiteral("a"), QStringLiteral("b")}),
        ChannelMap::fromUniqueEntries({{QStringLiteral("a"), 1}, {QStringLiteral("a"), 2}})});
    EXPECT_THROW(MessageCodec::decode(MessageCodec::encode(repeated)), CodecError);
}

TEST(MessageCodec, EveryTruncationOfAValidMessageIsRejected)
{
    const QByteArray full = MessageCodec::encode(ChannelMap{
        {QStringLiteral("name"), QStringLiteral("报告.pdf")},
        {QStringLiteral("sizes"), ChannelList{1, 2.5, QByteArray("xy")}},
        {QStringLiteral("ok"), true}});
    for (qsizetype cut = 0; cut < full.size(); ++cut)
        EXPECT_THROW(MessageCodec::decode(full.left(cut)), CodecError) << "cut at " << cut;
    EXPECT_NO_THROW(MessageCodec::decode(full));
}

TEST(MessageCodec, NestingLimitIsEnforcedBothWays)
{
    ChannelValue deep;
    for (int i = 0; i <= MessageCodec::kMaxDepth + 1; ++i)
        deep = ChannelList{deep};
    EXPECT_THROW(MessageCodec::encode(deep), CodecError);

    QByteArray bytes;
    for (int i = 0; i <= MessageCodec::kMaxDepth + 1; ++i)
        bytes.append(hex("0701000000"));
    bytes.append('\0');
    EXPECT_THROW(MessageCodec::decode(bytes), CodecError);
}

TEST(MessageCodec, CallAndReplyEnvelopes)
{
    const MethodCall call{QStringLiteral("pickFolder"), ChannelMap{{QStringLiteral("maxBytes"), 7}}};
    EXPECT_EQ(MessageCodec::encodeCall(call).toHex(),
              hex("0a0000007069636b466f6c646572" "0801000000080000006d61784279746573" "030700000000000000").toHex());
    const MethodCall back = MessageCodec::decodeCall(MessageCodec::encodeCall(call));
    EXPECT_EQ(back.method, call.method);
    EXPECT_EQ(back.arguments, call.arguments);

    EXPECT_EQ(MessageCodec::encodeReply(ChannelReply::success(true)).toHex(), QByteArray("0002"));
    EXPECT_EQ(MessageCodec::encodeReply(ChannelReply::notImplemented()).toHex(), QByteArray("02"));
    EXPECT_EQ(MessageCodec::encodeReply(ChannelReply::error(QStringLiteral("io"), QStringLiteral("x"))).toHex(),
              QByteArray("0102000000696f010000007800"));

    const auto err = ChannelReply::error(QStringLiteral("file_access_lost"), QStringLiteral("无法访问"),
                                         ChannelMap{{QStringLiteral("retryable"), false}});
    EXPECT_EQ(MessageCodec::decodeReply(MessageCodec::encodeReply(err)), err);
    EXPECT_THROW(MessageCodec::decodeReply(hex("03")), CodecError);
    EXPECT_THROW(MessageCodec::decodeReply(hex("0200")), CodecError);
}

TEST(ChannelValue, AbsentKeysReadAsNullAndTypesAreStrict)
{
    const ChannelValue map = ChannelMap{{QStringLiteral("n"), 1}, {QStringLiteral("b"), true}};
    EXPECT_TRUE(map[QStringLiteral("missing")].isNull());
    EXPECT_TRUE(map[QStringLiteral("n")].isInt());
    EXPECT_FALSE(map[QStringLiteral("n")].isBool());
    EXPECT_FALSE(map[QStringLiteral("b")].isInt());
    EXPECT_NE(ChannelValue(1), ChannelValue(true));
    EXPECT_NE(ChannelValue(1), ChannelValue(1.0));
    EXPECT_NE(ChannelValue(QByteArray("\x01", 1)), ChannelValue(ChannelList{1}));
}

} // namespace

// Small maps look for repeated keys in place, larger ones through a set: both sides of the
// boundary refuse a key repeated at the end, and accept distinct keys.
TEST(MessageCodec, RepeatedKeysAreRefusedAtEveryMapSize)
{
    for (int size : {2, 23, 24, 25, 26, 100}) {
        SCOPED_TRACE(size);
        QList<QPair<QString, ChannelValue>> entries;
        for (int i = 0; i < size; ++i)
            entries.append({QStringLiteral("k%1").arg(i), i});
        const QByteArray distinct = MessageCodec::encode(ChannelMap::fromUniqueEntries(entries));
        EXPECT_EQ(MessageCodec::decode(distinct).toMap().size(), size);
        entries.last().first = entries.first().first;
        EXPECT_THROW(MessageCodec::decode(MessageCodec::encode(ChannelMap::fromUniqueEntries(entries))), CodecError);
    }
}
