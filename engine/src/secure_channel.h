#pragma once

// The engine's authenticated, encrypted TCP channel. Both sides sign a hash of the handshake
// transcript (under a fixed domain-separation prefix) with their device identity; session keys
// come from an X25519 exchange through HKDF-SHA256; every byte after the handshake is sealed
// with AES-256-GCM under per-direction keys and counter nonces.
#include "wire.h"

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include <cstdint>
#include <functional>
#include <string>

namespace wend {

inline constexpr std::size_t kMaxHandshakeFrame = 4096;
// One sealed frame holds at most a 1 MiB data payload plus its message header and tag.
inline constexpr std::size_t kMaxSealedFrame = 1024 * 1024 + 64;

// The keys and nonce counters of an established channel, for carrying it on to another thread.
struct SessionKeys {
    Bytes sendKey;
    Bytes receiveKey;
    std::uint64_t sendCounter = 0;
    std::uint64_t receiveCounter = 0;
};

// What each side says about itself in the handshake.
struct PeerHello {
    Bytes identityKey; // 32-byte Ed25519 public key
    std::string displayName;
    std::int32_t platform = 0;
    std::uint16_t tcpPort = 0;
};

// Signs a handshake message with this device's identity (through the host); empty on failure.
using HandshakeSigner = std::function<boost::asio::awaitable<Bytes>(Bytes message)>;

class AuthenticationFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation on the channel took longer than its timeout.
class ChannelTimedOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureChannel {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit SecureChannel(boost::asio::ip::tcp::socket socket);
    ~SecureChannel();
    SecureChannel(const SecureChannel &) = delete;
    SecureChannel &operator=(const SecureChannel &) = delete;

    // The time each following connect, read or write may take on its own; zero for no limit.
    // An operation past its time is cancelled and fails with ChannelTimedOut.
    void setOperationTimeout(Duration timeout) { _timeout = timeout; }

    // `endpoint` by reference: every caller awaits this at once, so it outlives the connect.
    boost::asio::awaitable<void> connect(const boost::asio::ip::tcp::endpoint &endpoint);

    // Client side: the server's key must belong to `expectedDeviceId`.
    boost::asio::awaitable<PeerHello> connectHandshake(PeerHello self, std::string expectedDeviceId, HandshakeSigner sign);
    // Server side: returns the verified client. `heard`, when given, learns the hello the client
    // claims as soon as it has arrived, before any of it is verified.
    boost::asio::awaitable<PeerHello> acceptHandshake(PeerHello self, HandshakeSigner sign,
                                                      std::function<void(const PeerHello &)> heard = {});

    // `plain` by reference: every caller awaits this at once and holds it to the end of that co_await.
    boost::asio::awaitable<void> send(const Bytes &plain);
    boost::asio::awaitable<Bytes> receive();

    boost::asio::ip::tcp::socket &socket() { return _socket; }
    SessionKeys keys() const { return SessionKeys{_sendKey, _receiveKey, _sendCounter, _receiveCounter}; }

private:
    class TimedOperation;

    boost::asio::awaitable<Bytes> readFrame(std::size_t limit);
    // `frame` by reference: it is copied before the first suspension, and every caller awaits this at once.
    boost::asio::awaitable<void> writeFrame(const Bytes &frame);
    // `data` points into readFrame's frame, which awaits this at once.
    boost::asio::awaitable<void> readExactly(std::uint8_t *data, std::size_t size);
    void deriveKeys(const Bytes &shared, const Bytes &transcriptHash, bool client);

    boost::asio::ip::tcp::socket _socket;
    // One timer for the operation in flight; a generation number tells a stale expiry (one
    // already queued when its operation completed) from the current one.
    boost::asio::steady_timer _timer;
    Duration _timeout{};
    std::uint64_t _generation = 0;
    std::uint64_t _timedOut = 0; // the generation the timer ended
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Bytes _sendKey;
    Bytes _receiveKey;
    std::uint64_t _sendCounter = 0;
    std::uint64_t _receiveCounter = 0;
};

// The message a side signs: prefix, role, then the transcript hash. Never arbitrary bytes.
Bytes handshakeSignatureInput(const Bytes &transcriptHash, bool client);

} // namespace wend
