// The request-head parser fed every head of a table in one piece, in two pieces split at every
// byte and byte by byte: each way gives the same request, the same bytes left after it, and the
// same refusal for a bad head.
#include "modules/lan_share/services/lan_share_request_head.h"

#include "support/request_head_feed.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

using namespace wendro::lan_share;
using Result = LanShareHeadParser::Result;
using Parse = wendro::lan_share::test::HeadParse;
using wendro::lan_share::test::feedHead;

namespace wendro::lan_share::test {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Result gains one. A value outside the enumeration falls through to "?".
const char *resultName(Result r)
{
    switch (r) {
    case Result::needMore: return "needMore";
    case Result::complete: return "complete";
    case Result::oversized: return "oversized";
    case Result::malformed: return "malformed";
    }
    return "?";
}

} // namespace

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of HeadParse. It prints the request only for a complete head and the error only for a malformed
// one; two parses that differ in some other field can therefore print alike in a failure message.
void PrintTo(const HeadParse &p, std::ostream *out)
{
    *out << resultName(p.result);
    // The version is one number, major times ten plus minor, so 11 prints as HTTP/1.1 and 10 as
    // HTTP/1.0. An absent optional field prints as "-".
    if (p.result == Result::complete) {
        *out << " " << p.request.method.toStdString() << " " << p.request.target.toStdString() << " HTTP/"
             << p.request.version / 10 << "." << p.request.version % 10
             << " range=" << p.request.range.value_or("-").toStdString()
             << " if-range=" << p.request.ifRange.value_or("-").toStdString()
             << " agent=" << p.request.userAgent.value_or("-").toStdString() << " keepAlive=" << p.request.keepAlive
             << " body=" << p.bodyFollows << " rest=" << testing::PrintToString(p.rest.toStdString());
    }
    if (p.result == Result::malformed)
        *out << " (" << p.error.toStdString() << ")";
}

} // namespace wendro::lan_share::test

namespace {

// One row of the table. The limit comes last and has a default, so that only the rows about size
// need to give it.
struct HeadCase {
    const char *name;
    QByteArray bytes;
    Parse expected;
    int maxHeadBytes = 16 * 1024;
};

// Builds the expected request of a plain GET. The range, if-range and agent fields stay unset, so
// a row using it unchanged also expects the parser to report none of them.
LanShareRequest get(QByteArray target, unsigned version = 11, bool keepAlive = true)
{
    LanShareRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.version = version;
    r.keepAlive = keepAlive;
    return r;
}

// The initializer is positional: result, request, body flag, error, rest. A reordering of
// HeadParse has to be followed here and in refused().
Parse complete(LanShareRequest request, bool bodyFollows = false, QByteArray rest = {})
{
    return Parse{Result::complete, std::move(request), bodyFollows, QString(), std::move(rest)};
}

// Expects an empty request and no remaining bytes alongside the result. It also serves for
// needMore, which is no refusal but carries just as little.
Parse refused(Result result, const char *error = "")
{
    return Parse{result, LanShareRequest(), false, QString::fromLatin1(error), QByteArray()};
}

// A head of exactly `size` bytes: one padded header between the request line and the blank line.
QByteArray headOfSize(int size)
{
    const QByteArray start = "GET /a HTTP/1.1\r\nX-Pad: ";
    const QByteArray end = "\r\n\r\n";
    // The fixed parts take 24 and 4 bytes, so a size of 200 gives 172 bytes of padding and 201
    // gives 173. The size must be at least 28, or the padding count turns negative.
    return start + QByteArray(size - start.size() - end.size(), 'p') + end;
}

std::vector<HeadCase> headCases()
{
    LanShareRequest ranged = get("/s/tok/file.bin");
    ranged.method = "HEAD";
    ranged.range = "bytes=10-";
    ranged.ifRange = "\"etag\"";
    ranged.userAgent = "curl/7.88.1";

    // An HTTP/1.1 request keeps its connection by default, yet these rows expect keepAlive to be
    // false: a body follows the head and the parser leaves it unread. The row with a
    // Content-Length of 0 has no body and stays kept alive.
    LanShareRequest posted = get("/upload", 11, false);
    posted.method = "POST";

    // In the row that goes over the limit together, the request line takes 156 bytes and the rest
    // 71. Each fits in 200 alone but their sum of 227 does not, so the limit must cover the whole
    // head. The two endless rows have no closing blank line, so the refusal has to come without
    // waiting for one. In the control byte row the escape ends at "z" because that is no hex
    // digit; a letter from a to f there would become part of it.
    return {
        {"Minimal", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", complete(get("/"))},
        {"RangeIfRangeAndAgentInAnyCase",
         "HEAD /s/tok/file.bin HTTP/1.1\r\nhost: a\r\nrAnGe: bytes=10-\r\nIF-RANGE: \"etag\"\r\n"
         "User-Agent: curl/7.88.1\r\n\r\n",
         complete(ranged)},
        {"ValuesLoseSurroundingBlanks", "GET / HTTP/1.1\r\nRange:   bytes=0-1 \t\r\n\r\n",
         complete([] {
             LanShareRequest r = get("/");
             r.range = "bytes=0-1";
             return r;
         }())},
        {"AbsoluteFormTargetKeptWhole", "GET http://h:8080/s/x?y=1#z HTTP/1.1\r\n\r\n",
         complete(get("http://h:8080/s/x?y=1#z"))},
        {"Http10ClosesByDefault", "GET / HTTP/1.0\r\n\r\n", complete(get("/", 10, false))},
        {"Http10AsksToKeep", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", complete(get("/", 10, true))},
        {"Http11AsksToClose", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", complete(get("/", 11, false))},
        {"ZeroLengthBodyKeeps", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", complete(get("/"))},
        {"BodyStaysUnread", "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", complete(posted, true, "hello")},
        {"ChunkedBodyStaysUnread", "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         complete(posted, true, "5\r\nhello\r\n0\r\n\r\n")},
        {"PipelinedRequestStaysUnread", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         complete(get("/1"), false, "GET /2 HTTP/1.1\r\n\r\n")},
        {"HeadAtTheLimit", headOfSize(200), complete(get("/a")), 200},
        {"HeadOneOverTheLimit", headOfSize(201), refused(Result::oversized), 200},
        {"RequestLineAndFieldsOverTheLimitTogether",
         "GET /" + QByteArray(140, 'x') + " HTTP/1.1\r\nX-Pad: " + QByteArray(60, 'p') + "\r\n\r\n",
         refused(Result::oversized), 200},
        {"EndlessHeaderLine", "GET / HTTP/1.1\r\nX: " + QByteArray(300, 'x'), refused(Result::oversized), 200},
        {"EndlessRequestLine", "GET /" + QByteArray(300, 'x'), refused(Result::oversized), 200},
        {"BadMethod", "G(T / HTTP/1.1\r\n\r\n", refused(Result::malformed, "bad method")},
        {"NoTarget", "GET  HTTP/1.1\r\n\r\n", refused(Result::malformed, "bad target")},
        {"BadVersion", "GET / HTTP/x.1\r\n\r\n", refused(Result::malformed, "bad version")},
        {"EmptyRequestLine", "\r\n\r\n", refused(Result::malformed, "bad method")},
        {"BlankInFieldName", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", refused(Result::malformed, "bad field")},
        {"ControlByteInValue", QByteArray("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"), refused(Result::malformed, "bad value")},
        {"LettersInContentLength", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
         refused(Result::malformed, "bad Content-Length")},
        {"TwoContentLengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         refused(Result::malformed, "bad Content-Length")},
    };
}

// Shows a row by its name, in place of a dump of its fields.
void PrintTo(const HeadCase &c, std::ostream *out)
{
    *out << c.name;
}

class RequestHeadSplitTest : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadSplitTest, EveryWayOfFeedingGivesTheOnePieceParse)
{
    const HeadCase &c = GetParam();
    // The one-piece parse is checked against the table, and the other ways of feeding are then
    // checked against it. A wrong expectation thus fails once and not at every split.
    const Parse whole = feedHead({c.bytes}, c.maxHeadBytes);
    EXPECT_EQ(whole, c.expected);

    // Both ends are included, so an empty first piece and an empty last piece are fed too.
    for (qsizetype at = 0; at <= c.bytes.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "split at " << at);
        EXPECT_EQ(feedHead({c.bytes.left(at), c.bytes.mid(at)}, c.maxHeadBytes), whole);
    }
    std::vector<QByteArray> bytes;
    for (const char b : c.bytes)
        bytes.emplace_back(1, b);
    EXPECT_EQ(feedHead(bytes, c.maxHeadBytes), whole) << "byte by byte";
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RequestHeadSplitTest, testing::ValuesIn(headCases()),
                         [](const testing::TestParamInfo<HeadCase> &info) { return std::string(info.param.name); });

// A bad head that never ends (no blank line closes it): in one piece Beast finds the fault at
// once; in pieces it waits for the end of the head after its first "need more", so the head is
// refused only at the limit or the connection's deadline. Either way it is never taken.
TEST(RequestHeadParserTest, ABadHeadWithoutItsEndIsNeverTaken)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        const char *error;
    };
    // The error is the one expected when the bytes arrive in one piece. In the first row a bare
    // line feed follows the version where a carriage return is due, hence "bad version".
    const Case cases[] = {
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", "bad version"},
        {"bad method, no end", "G(T / HTTP/1.1\r\n", "bad method"},
        {"bad field, no end", "GET / HTTP/1.1\r\nBad Name: x\r\n", "bad field"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parse whole = feedHead({c.bytes}, 16 * 1024);
        EXPECT_EQ(whole, refused(Result::malformed, c.error));
        for (qsizetype at = 0; at <= c.bytes.size(); ++at) {
            const Parse split = feedHead({c.bytes.left(at), c.bytes.mid(at)}, 16 * 1024);
            // Two outcomes pass: the same refusal as in one piece, or still waiting. A complete
            // head or a different error fails.
            EXPECT_TRUE(split == whole || split == refused(Result::needMore)) << "split at " << at;
        }
    }
}

TEST(RequestHeadParserTest, TakesNothingAfterItsAnswer)
{
    LanShareHeadParser parser(16 * 1024);
    QByteArray pending = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(parser.parse(pending), Result::needMore);
    QByteArray empty;
    // An empty buffer is neither an end nor a fault; the parser goes on waiting.
    EXPECT_EQ(parser.parse(empty), Result::needMore);
    // The leading line break is the blank line that closes the first head. What follows it is a
    // second request that must stay in the buffer.
    pending += "\r\nGET /next HTTP/1.1\r\n\r\n";
    ASSERT_EQ(parser.parse(pending), Result::complete);
    EXPECT_EQ(pending, "GET /next HTTP/1.1\r\n\r\n");
    // Asking again repeats the answer and leaves the buffer alone, although it now holds a full
    // head. The target checked at the end is still "/" and not "/next".
    EXPECT_EQ(parser.parse(pending), Result::complete);
    EXPECT_EQ(pending, "GET /next HTTP/1.1\r\n\r\n") << "the next head is for a parser of its own";
    EXPECT_EQ(parser.request().target, "/");
}

} // namespace
