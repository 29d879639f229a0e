// One link-share connection over a real loopback socket: how a streamed answer's writer waits
// and wakes, and the limited refusal log.
#include "modules/lan_share/services/lan_share_connection.h"
#include "modules/lan_share/services/lan_share_log.h"

#include "support/async_test.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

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
