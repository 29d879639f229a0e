// One link-share connection over a real loopback socket: how a streamed answer's writer waits
// and wakes, an answer whose connection is destroyed while it waits, and the limited refusal log.
#include "modules/lan_share/services/lan_share_connection.h"
#include "modules/lan_share/services/lan_share_log.h"

#include "support/async_test.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro::lan_share;
using wendro::test::drainEvents;
using wendro::test::spinUntil;

namespace {

struct WriterCase {
    const char *name;
    // Bytes of the streamed answer: a head alone is drained, a large body waits in writeStreamed.
    qsizetype bytes;
};

class WriterWakeTest : public testing::TestWithParam<WriterCase> {};

// The connection closes in the very turn in which the socket reports bytes written: both wake
// the waiting writer, which must be resumed once, and nothing may touch the finished wait after.
TEST_P(WriterWakeTest, ACloseInTheTurnOfAWriteResumesTheWriterOnce)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.setReadBufferSize(4096);
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(spinUntil([&] { return listener.hasPendingConnections(); }));
    QTcpSocket *socket = listener.nextPendingConnection();

    int resumed = 0;
    std::optional<bool> written;
    const QByteArray answer(GetParam().bytes, 'x');
    auto *connection = new LanShareConnection(
        socket, LanShareServerLimits{},
        [&](LanShareConnection *c, LanShareRequest) {
            // Parameters by value: the task outlives this call.
            [](QPointer<LanShareConnection> c, QByteArray answer, int &resumed, std::optional<bool> &written) -> QCoro::Task<void> {
                bool open = co_await c->writeStreamed(answer);
                if (open)
                    open = co_await c->drain();
                ++resumed;
                written = open;
                c->requestEnded();
            }(c, answer, resumed, written);
        },
        [](LanShareConnection *) {}, [](LanShareRefusal, const QString &) {}, nullptr);
    QPointer<LanShareConnection> alive(connection);
    // Connected after the connection's own slot, so the close comes right after it in the same turn.
    QObject::connect(socket, &QTcpSocket::bytesWritten, connection, [connection] { connection->reset(); }, Qt::DirectConnection);

    client.write("GET /s/x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return resumed > 0; }));
    drainEvents(20);
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(written.has_value());
    EXPECT_TRUE(spinUntil([&] { return alive.isNull(); })) << "the closed connection is deleted once its request ended";
}

INSTANTIATE_TEST_SUITE_P(Table, WriterWakeTest,
                         testing::Values(WriterCase{"HeadThenDrain", 38}, WriterCase{"BodyAboveTheHighWater", 8 << 20}),
                         [](const testing::TestParamInfo<WriterCase> &info) { return std::string(info.param.name); });

// ---- The connection destroyed while an answer waits on it -----------------------------------

// Counts the answers in flight: one is made in each answering coroutine's frame, so the count
// is back to zero only once every frame has ended and been freed.
struct LiveAnswer {
    int &count;
    explicit LiveAnswer(int &n) : count(n) { ++count; }
    ~LiveAnswer() { --count; }
    LiveAnswer(const LiveAnswer &) = delete;
    LiveAnswer &operator=(const LiveAnswer &) = delete;
};

// Sparse: the body costs no disk, and a client that reads nothing holds it back anyway.
constexpr std::int64_t kBodyBytes = std::int64_t(16) << 20;

struct DestroyedCase {
    const char *name;
    // Writes an answer the client never reads, waiting at its one await.
    QCoro::Task<void> (*answer)(LanShareConnection *connection, int fileFd, int &live, bool &ended);
};

QCoro::Task<void> answerBySendfile(LanShareConnection *connection, int fileFd, int &live, bool &ended)
{
    LiveAnswer alive(live);
    co_await connection->streamFile(QByteArray("HTTP/1.1 200 OK\r\n\r\n"), fileFd, 0, kBodyBytes, [](std::int64_t) {});
    ended = true;
}

QCoro::Task<void> answerByWrites(LanShareConnection *connection, int, int &live, bool &ended)
{
    LiveAnswer alive(live);
    co_await connection->writeStreamed(QByteArray(4 << 20, 'w'));
    ended = true;
}

QCoro::Task<void> answerByDrain(LanShareConnection *connection, int, int &live, bool &ended)
{
    LiveAnswer alive(live);
    // Below the high water, so only the drain waits.
    if (!co_await connection->writeStreamed(QByteArray(256 << 10, 'w')))
        co_return;
    co_await connection->drain();
    ended = true;
}

class ConnectionDestroyedTest : public testing::TestWithParam<DestroyedCase> {};

// The server goes away with its connections while a download streams: the answer waiting on
// the connection must still resume (told that the connection is gone), touch nothing of it, and
// end, so that its frame is freed. Run under the address sanitizer this also fails on any read
// of the destroyed connection or job.
TEST_P(ConnectionDestroyedTest, TheWaitingAnswerEndsAndIsFreed)
{
    QTemporaryDir dir;
    QFile body(dir.filePath(QStringLiteral("body.bin")));
    ASSERT_TRUE(body.open(QIODevice::ReadWrite));
    ASSERT_TRUE(body.resize(kBodyBytes));

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    // Small buffers on both sides, so that the kernel holds little of what the client never reads.
    client.setReadBufferSize(4096);
    client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(spinUntil([&] { return listener.hasPendingConnections(); }));
    QTcpSocket *socket = listener.nextPendingConnection();
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);

    int live = 0;
    bool ended = false;
    const int fileFd = static_cast<int>(body.handle());
    auto *connection = new LanShareConnection(
        socket, LanShareServerLimits{},
        [&](LanShareConnection *c, LanShareRequest) { GetParam().answer(c, fileFd, live, ended); },
        [](LanShareConnection *) {}, [](LanShareRefusal, const QString &) {}, nullptr);
    client.write("GET /s/x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return live == 1; }));
    wendro::test::runEventsFor(200);
    ASSERT_EQ(live, 1) << "the answer waits on the client that reads nothing";

    delete connection;
    EXPECT_TRUE(spinUntil([&] { return live == 0; })) << "the answer's frame was never resumed and freed";
    EXPECT_TRUE(ended) << "the answer resumed and ran to its end";
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionDestroyedTest,
                         testing::Values(DestroyedCase{"StreamFile", &answerBySendfile}, DestroyedCase{"WriteStreamed", &answerByWrites},
                                         DestroyedCase{"Drain", &answerByDrain}),
                         [](const testing::TestParamInfo<DestroyedCase> &info) { return std::string(info.param.name); });

using Clock = std::chrono::steady_clock;

struct AdmitStep {
    int atSeconds;
    LanShareRefusal kind;
    // What admit gives: held-back count when written, none when held back.
    std::optional<qint64> expected;
};

TEST(RefusalLogTest, WritesABurstPerWindowAndCountsWhatItHeldBack)
{
    const auto a = LanShareRefusal::addressConnectionLimit;
    const auto b = LanShareRefusal::tooManyRequests;
    std::vector<AdmitStep> steps;
    for (int i = 0; i < LanShareRefusalLog::kBurst; ++i)
        steps.push_back({0, a, 0});
    steps.push_back({1, a, std::nullopt});
    steps.push_back({9, a, std::nullopt});
    // Another kind has its own window.
    steps.push_back({9, b, 0});
    // A new window: the first line carries the two held back, the next starts from none.
    steps.push_back({10, a, 2});
    steps.push_back({10, a, 0});

    LanShareRefusalLog log;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const AdmitStep &step = steps[i];
        EXPECT_EQ(log.admit(step.kind, start + std::chrono::seconds(step.atSeconds)), step.expected) << "step " << i;
    }
}

TEST(RefusalLogTest, FlushForgetsWhatWasHeldBack)
{
    LanShareRefusalLog log;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < LanShareRefusalLog::kBurst + 3; ++i)
        log.admit(LanShareRefusal::headTimeout, start);
    log.flush();
    EXPECT_EQ(log.admit(LanShareRefusal::headTimeout, start), std::optional<qint64>(0));
}

} // namespace
