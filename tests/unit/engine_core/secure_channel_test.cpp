// The secure channel over loopback: both handshakes, sealed messages, per-operation timeouts.
#include "secure_channel.h"
#include "support/engine_test_identity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

namespace wend {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair of channels whose handshake has completed.
class ChannelPair : public ::testing::Test {
protected:
    // Two runs are needed because server stays null until the accept in the first one has
    // finished, and the handshake uses both channels.
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which connect reads back through
        // local_endpoint. The acceptor already listens here, so the connect may start before
        // async_accept does.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client = std::make_unique<SecureChannel>(tcp::socket(io));
        run([&]() -> asio::awaitable<void> {
            co_await client->connect(acceptor.local_endpoint());
        }, [&]() -> asio::awaitable<void> {
            server = std::make_unique<SecureChannel>(co_await acceptor.async_accept(asio::use_awaitable));
        });
        run([&]() -> asio::awaitable<void> {
            // The client names the device it expects beforehand, while the server only learns from
            // the returned hello who called.
            const PeerHello peer = co_await client->connectHandshake(clientId.hello("client"), serverId.deviceId(),
                                                                    clientId.signer());
            EXPECT_EQ(peer.displayName, "server");
        }, [&]() -> asio::awaitable<void> {
            const PeerHello peer = co_await server->acceptHandshake(serverId.hello("server"), serverId.signer());
            EXPECT_EQ(peer.identityKey, clientId.hello("").identityKey);
        });
    }

    // Runs both coroutines to their end; rethrows the first failure.
    template<typename A, typename B>
    void run(A a, B b)
    {
        std::exception_ptr failure;
        // co_spawn passes a null pointer when a coroutine ends normally. Each spawn may copy this
        // lambda, but the copies share one failure by reference, so a later error never replaces
        // the first.
        auto keep = [&](std::exception_ptr e) {
            if (e && !failure)
                failure = e;
        };
        // The coroutines read their captures through the lambdas a and b, which are parameters of
        // run and so outlive io.run.
        asio::co_spawn(io, a(), keep);
        asio::co_spawn(io, b(), keep);
        // An io_context that ran out of work stays stopped, and without the restart the second run
        // of a test would return at once with its coroutines unstarted.
        io.restart();
        io.run();
        if (failure)
            std::rethrow_exception(failure);
    }

    // Declared before the channels so that it is destroyed after them, since their sockets belong
    // to it.
    asio::io_context io;
    test::TestIdentity clientId;
    test::TestIdentity serverId;
    std::unique_ptr<SecureChannel> client;
    std::unique_ptr<SecureChannel> server;
};

TEST_F(ChannelPair, SealedMessagesArriveInOrder)
{
    std::vector<Bytes> got;
    run([&]() -> asio::awaitable<void> {
        // Messages are built outside the co_await: g++ 12 cannot keep a braced temporary there.
        const Bytes first{1};
        const Bytes second(100000, 7);
        co_await client->send(first);
        co_await client->send(second);
    }, [&]() -> asio::awaitable<void> {
        got.push_back(co_await server->receive());
        got.push_back(co_await server->receive());
    });
    // Stops the test before got[0] and got[1] are read from a vector that is too short.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Bytes{1});
    EXPECT_EQ(got[1], Bytes(100000, 7));
}

TEST_F(ChannelPair, AnOperationThatWaitsTooLongTimesOut)
{
    server->setOperationTimeout(50ms);
    bool timedOut = false;
    // The client does nothing but stays open, so the server's read meets silence and not a closed
    // connection.
    run([&]() -> asio::awaitable<void> { co_return; }, [&]() -> asio::awaitable<void> {
        try {
            co_await server->receive();
        } catch (const ChannelTimedOut &) {
            timedOut = true;
        }
    });
    EXPECT_TRUE(timedOut);
}

// Each operation has its own time. Here the engine's thread is held up past the read's time
// while the peer's frames arrive, so the expiry and the completed read are queued together: the
// expiry must not touch the operations after it (a shared deadline closed the socket there).
TEST_F(ChannelPair, AnExpiryQueuedWithItsCompletedOperationLeavesTheNextOperationsAlone)
{
    server->setOperationTimeout(20ms);
    const Bytes first{1};
    const Bytes second{2};
    std::vector<Bytes> got;
    // The receiver is spawned first so that its read and 20 ms timer are already running when the
    // other coroutine blocks the only thread for 80 ms.
    run([&]() -> asio::awaitable<void> {
        got.push_back(co_await server->receive());
        got.push_back(co_await server->receive());
    }, [&]() -> asio::awaitable<void> {
        std::this_thread::sleep_for(80ms); // holds the thread; the read's timer expires meanwhile
        co_await client->send(first);
        co_await client->send(second);
    });
    // The extra parentheses keep the macro from taking the comma between first and second as an
    // argument separator.
    EXPECT_EQ(got, (std::vector<Bytes>{first, second}));
}

TEST_F(ChannelPair, AChannelDestroyedWithItsExpiryQueuedIsLeftAlone)
{
    server->setOperationTimeout(20ms);
    const Bytes five{5};
    run([&]() -> asio::awaitable<void> {
        co_await server->receive();
        server.reset(); // the expiry of the read may still be queued
    }, [&]() -> asio::awaitable<void> {
        std::this_thread::sleep_for(80ms);
        co_await client->send(five);
    });
    // Shows that the read completed and the reset was reached. The run must also have drained the
    // queue, expiry included, without touching the destroyed channel.
    EXPECT_FALSE(server);
}

TEST(ChannelHandshake, AKeyOfAnotherDeviceFailsAuthentication)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    test::TestIdentity clientId, serverId, someoneElse;
    SecureChannel client{tcp::socket(io)};
    std::unique_ptr<SecureChannel> server;
    std::exception_ptr clientFailure;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await client.connect(acceptor.local_endpoint());
        co_await client.connectHandshake(clientId.hello("c"), someoneElse.deviceId(), clientId.signer());
    }, [&](std::exception_ptr e) {
        clientFailure = e;
        // Ends the connection so that a server still waiting for the client does not keep io.run
        // from returning.
        client.socket().close();
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        server = std::make_unique<SecureChannel>(co_await acceptor.async_accept(asio::use_awaitable));
        co_await server->acceptHandshake(serverId.hello("s"), serverId.signer());
    }, [](std::exception_ptr) {});
    io.run();
    // Rethrowing a null exception_ptr is undefined, so a handshake that wrongly succeeded has to
    // stop the test here.
    ASSERT_TRUE(clientFailure);
    EXPECT_THROW(std::rethrow_exception(clientFailure), AuthenticationFailed);
}

// A side that announces the all-zero key (a point of small order) and signs with 64 zero bytes,
// which the plain Ed25519 equation accepts for about one transcript in four.
TEST(ChannelHandshake, AKeyNobodyHoldsNeverCompletesAHandshake)
{
    const HandshakeSigner zeroSigner = [](Bytes) -> asio::awaitable<Bytes> { co_return Bytes(64, 0); };
    test::TestIdentity real;
    PeerHello nobody = real.hello("nobody");
    nobody.identityKey = Bytes(32, 0);
    for (const bool nobodyIsClient : {true, false}) {
        int completed = 0;
        // Were the zero signature accepted for one transcript in four, 48 independent rounds would
        // all refuse it with a chance of 0.75^48, about one in a million.
        for (int round = 0; round < 48; ++round) {
            asio::io_context io;
            tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            SecureChannel client{tcp::socket(io)};
            std::unique_ptr<SecureChannel> server;
            const PeerHello clientHello = nobodyIsClient ? nobody : real.hello("real");
            const PeerHello serverHello = nobodyIsClient ? real.hello("real") : nobody;
            const HandshakeSigner clientSigner = nobodyIsClient ? zeroSigner : real.signer();
            const HandshakeSigner serverSigner = nobodyIsClient ? real.signer() : zeroSigner;
            // Derived from the key the server announces, even the zero one, so a refusal cannot be
            // put down to an unexpected device id.
            const std::string expected = deviceIdOf(serverHello.identityKey);
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await client.connect(acceptor.local_endpoint());
                co_await client.connectHandshake(clientHello, expected, clientSigner);
                // Only the side holding the real identity counts, since the other side finishing
                // would prove nothing. The line is reached only if the handshake did not throw.
                if (!nobodyIsClient)
                    ++completed;
            }, [&](std::exception_ptr) { client.socket().close(); });
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                server = std::make_unique<SecureChannel>(co_await acceptor.async_accept(asio::use_awaitable));
                co_await server->acceptHandshake(serverHello, serverSigner);
                if (nobodyIsClient)
                    ++completed;
            }, [&](std::exception_ptr) {
                // The server is still null if the accept itself failed.
                if (server)
                    server->socket().close();
            });
            io.run();
        }
        // An EXPECT lets the loop go on to the other role after a failure in the first.
        EXPECT_EQ(completed, 0) << completed << " of 48 handshakes with the zero key as the "
                                << (nobodyIsClient ? "client" : "server");
    }
}

} // namespace
} // namespace wend
