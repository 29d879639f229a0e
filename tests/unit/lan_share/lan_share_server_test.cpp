// The byte-level rules of link sharing and the download record's range bookkeeping. The server
// itself is tested against real clients by lan_share_conformance_test.py.
#include "modules/lan_share/services/lan_share_download_record_state.h"
#include "modules/lan_share/services/lan_share_http_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace wendro::lan_share;

namespace {

// Ranges are inclusive at both ends, so {0, 99} covers 100 bytes. An empty expected value stands
// for a header that gives no usable range for that length.
struct RangeCase {
    const char *header;
    std::int64_t length;
    std::optional<ByteRange> expected;
};

class ParseRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, GivesTheRangeOrUnsatisfiable)
{
    const RangeCase &c = GetParam();
    // The header and length go into the failure message because a table case is otherwise known
    // just by its number.
    EXPECT_EQ(parseRange(c.header, c.length), c.expected) << c.header << " on " << c.length;
}

// An end past the content is cut to the last byte: 0-999 on 100 bytes gives 0-99. A suffix counts
// from the end, so -10 gives 100 - 10 = 90 to 99, and -500 gives the whole content. Several
// ranges, a reversed range, a start at the length, a unit in another case, hex digits and a number
// too big for 64 bits all give none. Empty content satisfies no range, not even 0-.
INSTANTIATE_TEST_SUITE_P(Table, ParseRangeTest,
                         testing::Values(RangeCase{"bytes=0-", 100, ByteRange{0, 99}}, RangeCase{"bytes=0-999", 100, ByteRange{0, 99}},
                                         RangeCase{"bytes=-500", 100, ByteRange{0, 99}}, RangeCase{"bytes=-10", 100, ByteRange{90, 99}},
                                         RangeCase{"bytes=5-9", 100, ByteRange{5, 9}}, RangeCase{"bytes=99-99", 100, ByteRange{99, 99}},
                                         RangeCase{"bytes= 3 - 4 ", 100, ByteRange{3, 4}}, RangeCase{"bytes=-0", 100, std::nullopt},
                                         RangeCase{"bytes=5-2", 100, std::nullopt}, RangeCase{"bytes=100-", 100, std::nullopt},
                                         RangeCase{"bytes=0-1,5-6", 100, std::nullopt}, RangeCase{"bytes=a-", 100, std::nullopt},
                                         RangeCase{"items=0-1", 100, std::nullopt}, RangeCase{"Bytes=0-1", 100, std::nullopt},
                                         RangeCase{"bytes=5", 100, std::nullopt}, RangeCase{"bytes=-", 100, std::nullopt},
                                         RangeCase{"bytes=0x1-2", 100, std::nullopt},
                                         RangeCase{"bytes=99999999999999999999-", 100, std::nullopt},
                                         RangeCase{"bytes=0-", 0, std::nullopt}, RangeCase{"bytes=-1", 0, std::nullopt}));

TEST(DownloadNameTest, EncodesTheDocumentedExample)
{
    const QString name = QStringLiteral("年报 \"final\";B.pdf");
    // In the plain part each of the two Chinese characters and each quote becomes "_", since a
    // quote would end the quoted string early, while the semicolon may stay inside it. The starred
    // part keeps the full name as percent-encoded UTF-8, three bytes for each Chinese character.
    EXPECT_EQ(contentDisposition(name),
              QByteArrayLiteral("attachment; filename=\"__ _final_;B.pdf\"; filename*=UTF-8''%E5%B9%B4%E6%8A%A5%20%22final%22%3BB.pdf"));
}

TEST(DownloadNameTest, AsciiFallbackCountsCodePointsAndFallsBack)
{
    // One astral code point (a surrogate pair) gives one "_"; a name of nothing printable is replaced.
    EXPECT_EQ(asciiFileName(QStringLiteral("a\U0001F600b.txt")), QStringLiteral("a_b.txt"));
    // A backslash is printable but acts as an escape inside a quoted string, so it is replaced.
    // The resulting "_" counts as a name and does not bring in the default.
    EXPECT_EQ(asciiFileName(QStringLiteral("\\")), QStringLiteral("_"));
    EXPECT_EQ(asciiFileName(QStringLiteral("  ")), QStringLiteral("download.bin"));
    EXPECT_EQ(asciiFileName(QString()), QStringLiteral("download.bin"));
    // Of these characters just the apostrophe and the asterisk are encoded. The apostrophe
    // separates the charset, the language and the value in the starred form, so a raw one would be
    // ambiguous.
    EXPECT_EQ(rfc5987Encode(QStringLiteral("a-Z_0.~!#$&+^|`'*")), QByteArrayLiteral("a-Z_0.~!#$&+^|`%27%2A"));
}

TEST(ProblemBodyTest, IsCompactJsonWithStatusFirstAndUtf8Text)
{
    const QByteArray body = problemBody(429, QStringLiteral("请求过于频繁，请稍后再试"));
    EXPECT_EQ(body, QStringLiteral("{\"status\":429,\"message\":\"请求过于频繁，请稍后再试\"}").toUtf8());
    EXPECT_EQ(problemBody(404, QStringLiteral("a\"b")), QByteArrayLiteral("{\"status\":404,\"message\":\"a\\\"b\"}"));
}

TEST(UserAgentTest, TrimsCutsAndGivesNoneForEmpty)
{
    EXPECT_EQ(limitedUserAgent(std::nullopt), std::nullopt);
    // Trimming comes before the test for emptiness, so an agent of blanks counts the same as a
    // missing header.
    EXPECT_EQ(limitedUserAgent(QByteArrayView("   ")), std::nullopt);
    EXPECT_EQ(limitedUserAgent(QByteArrayView("  curl/7.88 ")), QStringLiteral("curl/7.88"));
    const QByteArray longAgent(400, 'x');
    // 400 characters are cut to the first 300, so a client cannot make a record grow with a long
    // header.
    EXPECT_EQ(limitedUserAgent(QByteArrayView(longAgent))->size(), 300);
}

TEST(RequestPathTest, SplitsDecodedSegmentsWithoutQuery)
{
    // The root gives an empty list, not a list with one empty segment.
    EXPECT_EQ(requestPathSegments("/"), QStringList());
    EXPECT_EQ(requestPathSegments("/s/abc?x=1"), (QStringList{QStringLiteral("s"), QStringLiteral("abc")}));
    // A trailing slash leaves an empty last segment, so this path has three segments and does not
    // equal /s/abc.
    EXPECT_EQ(requestPathSegments("/s/abc/"), (QStringList{QStringLiteral("s"), QStringLiteral("abc"), QString()}));
    // %62 decodes to "b", and the fragment is dropped just as a query is.
    EXPECT_EQ(requestPathSegments("/s/a%62c#frag"), (QStringList{QStringLiteral("s"), QStringLiteral("abc")}));
    // A request line may carry an absolute URL, as sent to a proxy. Scheme, host and port are
    // dropped, so it gives the same segments as the short form.
    EXPECT_EQ(requestPathSegments("http://host:1/s/abc?q"), (QStringList{QStringLiteral("s"), QStringLiteral("abc")}));
    EXPECT_EQ(requestPathSegments("*"), QStringList());
}

TEST(RandomTextTest, HasTheLengthsOfTokenAndRecordId)
{
    const QString token = randomUrlSafeText(32);
    // The argument counts random bytes, not characters. Unpadded base64 holds 6 bits a character:
    // 32 bytes are 256 bits and need 43 characters, 16 bytes are 128 bits and need 22.
    EXPECT_EQ(token.size(), 43);
    EXPECT_EQ(randomUrlSafeText(16).size(), 22);
    for (const QChar c : token)
        EXPECT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << token.toStdString();
    // Two draws of 256 random bits do not meet in practice, so equal texts would mean a constant
    // or reseeded generator.
    EXPECT_NE(token, randomUrlSafeText(32));
}

// Everything but the total is a fixed filler, because the range tests depend on the total alone.
LanShareDownloadRecordState record(std::int64_t total)
{
    return LanShareDownloadRecordState(QStringLiteral("id"), QStringLiteral("127.0.0.1"), QStringLiteral("ua"), QDateTime::currentDateTime(),
                                       total);
}

// The added ranges come in order of arrival, while the merged list is sorted by start and has no
// overlapping or touching neighbours.
struct MergeCase {
    std::vector<ByteRange> added;
    QList<ByteRange> merged;
    std::int64_t covered;
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, MergesOverlappingAndAdjacentRanges)
{
    auto r = record(100);
    // Ranges go in one at a time, so merging must hold after each step and not just for a finished
    // list.
    for (const ByteRange &range : GetParam().added)
        r.addCompletedRange(range, 100);
    EXPECT_EQ(r.completedRanges, GetParam().merged);
    EXPECT_EQ(r.coveredBytes(), GetParam().covered);
}

// Ranges touch when one ends right before the next starts, as 49 and 50 do. In the fifth case
// 10-19 arrives last and closes the gap between 0-9 and 20-29, so three ranges become 0-29 with 30
// bytes. A range inside another changes nothing.
INSTANTIATE_TEST_SUITE_P(Table, MergeTest,
                         testing::Values(MergeCase{{{0, 49}, {50, 99}}, {{0, 99}}, 100}, MergeCase{{{50, 99}, {0, 49}}, {{0, 99}}, 100},
                                         MergeCase{{{0, 59}, {40, 99}}, {{0, 99}}, 100},
                                         MergeCase{{{0, 9}, {20, 29}}, {{0, 9}, {20, 29}}, 20},
                                         MergeCase{{{20, 29}, {0, 9}, {10, 19}}, {{0, 29}}, 30},
                                         MergeCase{{{0, 99}, {10, 20}}, {{0, 99}}, 100}));

// The progress of a response under way: its bytes so far with the ranges before it, each byte
// once, so a resume that repeats what the client lost of a cut response does not count it twice.
TEST(DownloadRecordTest, CoveredWithARangeUnderWayCountsOverlapsOnce)
{
    struct Case {
        QList<ByteRange> before;
        ByteRange underWay;
        std::int64_t covered;
    };
    // In the fourth case 0-9 and 20-29 already hold 20 bytes, and 5-24 adds just the 10 bytes from
    // 10 to 19, which gives 30. In the last one the end is one below the start, which is how a
    // range of no bytes is written.
    const Case cases[] = {
        {{}, {0, 49}, 50},
        {{{0, 59}}, {40, 69}, 70},
        {{{0, 59}}, {40, 99}, 100},
        {{{0, 9}, {20, 29}}, {5, 24}, 30},
        {{{0, 99}}, {10, 20}, 100},
        {{{50, 99}}, {0, 9}, 60},
        // Nothing sent yet: the ranges alone.
        {{{0, 59}}, {60, 59}, 60},
    };
    for (const Case &c : cases) {
        auto r = record(100);
        r.completedRanges = c.before;
        EXPECT_EQ(r.coveredBytesWith(c.underWay), c.covered) << c.underWay.start << "-" << c.underWay.end;
        // The count is a question only: the range under way must not be merged into the completed
        // ones while its response can still be cut.
        EXPECT_EQ(r.completedRanges, c.before);
    }
}

TEST(DownloadRecordTest, EmptySourceAndReset)
{
    auto r = record(0);
    // With a total of 0 the end is cut to 0 - 1 = -1, so the stored range is 0 to -1 and its
    // length is -1 - 0 + 1 = 0. The list is not empty, yet it covers no bytes.
    r.addCompletedRange(ByteRange{0, 0}, 0);
    EXPECT_EQ(r.completedRanges, (QList<ByteRange>{ByteRange{0, -1}}));
    EXPECT_EQ(r.coveredBytes(), 0);

    auto full = record(100);
    full.addCompletedRange(ByteRange{0, 99}, 100);
    full.transferredBytes = 100;
    full.status = LanShareDownloadStatus::completed;
    // The reset clears the ranges and the byte count but leaves the status alone, so setting a new
    // status is up to the caller.
    full.resetForFullDownload();
    EXPECT_TRUE(full.completedRanges.isEmpty());
    EXPECT_EQ(full.transferredBytes, 0);
    EXPECT_EQ(full.status, LanShareDownloadStatus::completed);
}

// A whole-content request that is cut gives back what the ranges held before it, with what it
// sent; one that sent everything leaves its own range alone; a second restart before the end of
// the first keeps the ranges of before the first.
TEST(DownloadRecordTest, ACutRestartKeepsWhatWasSentBefore)
{
    auto r = record(100);
    r.addCompletedRange(ByteRange{0, 59}, 100);
    r.resetForFullDownload();
    EXPECT_TRUE(r.completedRanges.isEmpty()) << "the restart's progress counts from nothing";
    r.addCompletedRange(ByteRange{0, 9}, 100);
    // False means the response was cut. The 0-59 put aside by the reset comes back and is merged
    // with the 0-9 just sent, which lies inside it.
    r.finishFullDownload(false);
    EXPECT_EQ(r.completedRanges, (QList<ByteRange>{ByteRange{0, 59}}));
    r.addCompletedRange(ByteRange{60, 99}, 100);
    EXPECT_EQ(r.coveredBytes(), 100);

    auto whole = record(100);
    whole.addCompletedRange(ByteRange{10, 19}, 100);
    whole.resetForFullDownload();
    // The second reset finds no ranges, since the first has cleared them. It must not put that
    // empty list aside in place of 10-19.
    whole.resetForFullDownload();
    whole.finishFullDownload(false);
    EXPECT_EQ(whole.completedRanges, (QList<ByteRange>{ByteRange{10, 19}}));
    whole.resetForFullDownload();
    whole.addCompletedRange(ByteRange{0, 99}, 100);
    whole.finishFullDownload(true);
    EXPECT_EQ(whole.completedRanges, (QList<ByteRange>{ByteRange{0, 99}}));
    whole.finishFullDownload(false);
    EXPECT_EQ(whole.completedRanges, (QList<ByteRange>{ByteRange{0, 99}})) << "nothing is put aside any more";
}

} // namespace
