// The link-share server destroyed at each wait of each of its operations: a download (over
// sendfile and over written chunks), a HEAD request, a stop and a dispose. Every dependency is
// held at a gate; the server goes away while the operation waits at its k-th step, the gates
// open, and nothing may crash, touch the freed server (the address sanitizer sees it) or be left
// waiting: the request's frame, which holds its readable source, must end.
#include "modules/lan_share/services/lan_share_server.h"

#include "lan_share_gated_fakes.h"
#include "support/async_test.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::lan_share;
using test::GatedLanShareSources;
using test::runEventsFor;
using test::spinUntil;

namespace {

enum class Operation { get, head, stop, dispose };

struct ServerDestroyedCase {
    const char *name;
    Operation operation;
    bool withDescriptor;
    // The wait at which the server goes away, from 1.
    int await;
};

class ServerDestroyedTest : public testing::TestWithParam<ServerDestroyedCase> {
protected:
    QTemporaryDir dir;
    std::shared_ptr<GatedLanShareSources> sources =
        std::make_shared<GatedLanShareSources>(dir.filePath(QStringLiteral("body.bin")));
    std::unique_ptr<LanShareServer> server =
        std::make_unique<LanShareServer>(sources, LanShareServer::ActiveDownloadsCallback());
    QTcpSocket client;

    // Sends a request for the link from a client that reads nothing of the answer.
    void request(const QByteArray &method, const LanShareSession &session)
    {
        client.setReadBufferSize(4096);
        client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        client.connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
        client.write(method + ' ' + QUrl(session.url).path().toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }

    bool downloading() const
    {
        const LanShareServerSnapshot snapshot = server->snapshot();
        return snapshot.downloads.size() == 1 && snapshot.downloads.first().status == LanShareDownloadStatus::downloading;
    }
};

TEST_P(ServerDestroyedTest, AtEachWaitNothingCrashesAndTheRequestEnds)
{
    const ServerDestroyedCase &c = GetParam();
    sources->withDescriptor = c.withDescriptor;
    const LanShareSession session =
        test::await(server->start(LanNetworkAddress{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}, sources->prepared()));

    std::optional<QCoro::Task<void>> pending;
    if (c.operation == Operation::get || c.operation == Operation::head) {
        // The request's steps: the source, its length, then (GET) the first chunk and the body.
        test::Gate *gates[] = {&sources->resolving, &sources->measuring, &sources->reading};
        const int *calls[] = {&sources->resolves, &sources->measures, &sources->reads};
        const int gated = c.operation == Operation::head ? 2 : (c.withDescriptor ? 2 : 3);
        if (c.await <= gated)
            gates[c.await - 1]->close();
        request(c.operation == Operation::get ? "GET" : "HEAD", session);
        if (c.await <= gated) {
            ASSERT_TRUE(spinUntil([&] { return *calls[c.await - 1] == 1; }));
        } else {
            ASSERT_TRUE(spinUntil([&] { return downloading(); }));
            runEventsFor(150);
        }
        ASSERT_EQ(sources->liveSources, c.await == 1 ? 0 : 1) << "the request waits at its step";
    } else if (c.operation == Operation::stop) {
        pending = server->stop(LanShareStopReason::manual);
    } else {
        // A request held at its first step keeps the dispose waiting at its second.
        sources->resolving.close();
        request("GET", session);
        ASSERT_TRUE(spinUntil([&] { return sources->resolves == 1; }));
        pending = server->dispose();
        if (c.await == 2)
            ASSERT_TRUE(spinUntil([&] { return !server->isActive(); }));
        runEventsFor(20);
    }
    if (pending)
        ASSERT_FALSE(pending->isReady()) << "the operation waits at its step";

    server.reset();
    sources->openAll();
    EXPECT_TRUE(spinUntil([&] { return sources->liveSources == 0; })) << "the request's frame never ended";
    // What the server had handed the kernel still arrives before the close does.
    client.setReadBufferSize(0);
    EXPECT_TRUE(spinUntil([&] {
        client.readAll();
        return client.state() == QAbstractSocket::UnconnectedState;
    }))
        << "the server left its connection open";
    if (pending)
        EXPECT_TRUE(spinUntil([&] { return pending->isReady(); })) << "the operation never ended";
    runEventsFor(50);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerDestroyedTest,
                         testing::Values(ServerDestroyedCase{"GetSendfileAtSource", Operation::get, true, 1},
                                         ServerDestroyedCase{"GetSendfileAtLength", Operation::get, true, 2},
                                         ServerDestroyedCase{"GetSendfileAtBody", Operation::get, true, 3},
                                         ServerDestroyedCase{"GetChunksAtSource", Operation::get, false, 1},
                                         ServerDestroyedCase{"GetChunksAtLength", Operation::get, false, 2},
                                         ServerDestroyedCase{"GetChunksAtFirstChunk", Operation::get, false, 3},
                                         ServerDestroyedCase{"GetChunksAtWrite", Operation::get, false, 4},
                                         ServerDestroyedCase{"HeadAtSource", Operation::head, true, 1},
                                         ServerDestroyedCase{"HeadAtLength", Operation::head, true, 2},
                                         ServerDestroyedCase{"StopAtItsTurn", Operation::stop, true, 1},
                                         ServerDestroyedCase{"DisposeAtStop", Operation::dispose, true, 1},
                                         ServerDestroyedCase{"DisposeAtRequestsEnding", Operation::dispose, true, 2}),
                         [](const testing::TestParamInfo<ServerDestroyedCase> &info) { return std::string(info.param.name); });

} // namespace
