#pragma once

// A device the test drives by hand over the engine's own wire, on a thread of its own: scripts
// (coroutines) connect or accept, complete the handshake with an identity of their own and then
// say whatever the test wants, well-formed or not.
#include "secure_channel.h"
#include "support/engine_test_identity.h"
#include "transfer_messages.h"
#include "transfer_protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wend::test {

class HostilePeer {
public:
    using Script = std::function<boost::asio::awaitable<void>()>;

    HostilePeer() : _work(boost::asio::make_work_guard(io)), _thread([this] { io.run(); }) {}
    ~HostilePeer()
    {
        boost::asio::post(io, [this] {
            boost::system::error_code ignored;
            for (auto &socket : _held)
                socket->close(ignored);
            for (auto &channel : _heldChannels)
                channel->socket().close(ignored);
            io.stop();
        });
        _work.reset();
        _thread.join();
    }
    HostilePeer(const HostilePeer &) = delete;
    HostilePeer &operator=(const HostilePeer &) = delete;

    // Runs a script on the peer's thread; its failure, if any, is kept for failures().
    void spawn(Script script)
    {
        boost::asio::co_spawn(io, std::move(script), [this](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception &e) {
                    std::lock_guard lock(_mutex);
                    _failures.push_back(e.what());
                }
            }
            ++_finished;
        });
    }
    int finished() const { return _finished.load(); }
    std::vector<std::string> failures() const
    {
        std::lock_guard lock(_mutex);
        return _failures;
    }

    // A connection from `source` (any loopback address) with the handshake completed as `who`.
    // Arguments are taken by value throughout: g++ 12 does not keep temporaries bound to a
    // coroutine's reference parameters alive across its suspensions.
    boost::asio::awaitable<std::shared_ptr<SecureChannel>> connect(boost::asio::ip::tcp::endpoint to, std::string deviceId,
                                                                   const TestIdentity &who, std::string source = "127.0.0.1")
    {
        auto channel = std::make_shared<SecureChannel>(co_await rawConnect(to, source));
        const PeerHello hello = who.hello("hostile");
        const HandshakeSigner signer = who.signer();
        co_await channel->connectHandshake(hello, deviceId, signer);
        co_return channel;
    }

    // A plain TCP connection from `source`, nothing said.
    boost::asio::awaitable<boost::asio::ip::tcp::socket> rawConnect(boost::asio::ip::tcp::endpoint to,
                                                                    std::string source = "127.0.0.1")
    {
        boost::asio::ip::tcp::socket socket(io);
        socket.open(boost::asio::ip::tcp::v4());
        socket.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(source), 0));
        co_await socket.async_connect(to, boost::asio::use_awaitable);
        co_return socket;
    }

    // Keeps a connection open until the peer goes away.
    void hold(boost::asio::ip::tcp::socket socket) { _held.push_back(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))); }
    void hold(std::shared_ptr<SecureChannel> channel) { _heldChannels.push_back(std::move(channel)); }

    static boost::asio::awaitable<void> sleep(std::chrono::milliseconds time)
    {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(time);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    // Sends the offer description in parts, as a sender does.
    static boost::asio::awaitable<void> sendOffer(SecureChannel &channel, OfferDescription offer)
    {
        const Bytes blob = encodeOffer(offer);
        std::size_t pos = 0;
        do {
            const std::size_t n = std::min(kOfferPart, blob.size() - pos);
            WireWriter part;
            part.little(static_cast<std::uint8_t>(MessageType::offer));
            write(part, pos + n < blob.size());
            write(part, Bytes(blob.begin() + static_cast<std::ptrdiff_t>(pos), blob.begin() + static_cast<std::ptrdiff_t>(pos + n)));
            co_await channel.send(part.bytes);
            pos += n;
        } while (pos < blob.size());
    }

    // Ends the connection the way a lost link looks once everything sent has arrived: no more
    // from this side, and whatever the other side still says is read until it closes too.
    static boost::asio::awaitable<void> leave(SecureChannel &channel)
    {
        channel.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        try {
            for (;;)
                co_await channel.receive();
        } catch (const std::exception &) {
        }
    }

    static boost::asio::awaitable<void> send(SecureChannel &channel, Buffer message)
    {
        const Bytes bytes(message.begin(), message.end());
        co_await channel.send(bytes);
    }

    // The file's data from `from` on, in messages of at most 1 MiB.
    static boost::asio::awaitable<void> sendData(SecureChannel &channel, std::string data, std::size_t from = 0)
    {
        for (std::size_t pos = from; pos < data.size();) {
            const std::size_t n = std::min(kDataChunk, data.size() - pos);
            Bytes message{static_cast<std::uint8_t>(MessageType::data)};
            message.insert(message.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                           data.begin() + static_cast<std::ptrdiff_t>(pos + n));
            co_await channel.send(message);
            pos += n;
        }
    }

    static Buffer asBuffer(const Bytes &bytes) { return Buffer(bytes.begin(), bytes.end()); }

    static Digest digestOf(const std::string &data, std::size_t size = std::string::npos)
    {
        Blake3 hasher;
        hasher.update(data.data(), std::min(size, data.size()));
        return hasher.finish();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> _held;
    std::vector<std::shared_ptr<SecureChannel>> _heldChannels;
    mutable std::mutex _mutex;
    std::vector<std::string> _failures;
    std::atomic<int> _finished{0};
    std::thread _thread;
};

} // namespace wend::test
