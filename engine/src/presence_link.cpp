// The peer link: every connection, outgoing or incoming, starts with the mutual handshake, done
// once here. Incoming connections are admitted per source address and device first; then their
// messages go to Quick Text or to the offer exchange.
#include "presence_impl.h"

#include "identity.h"
#include "platform_ask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace presence;

namespace {

// How long an incoming connection may go without a useful message (a handshake completed, a new
// Quick Text, an offer); WEND_CONNECTION_IDLE_TIMEOUT_MS shortens it for tests.
std::chrono::milliseconds connectionIdleTimeout()
{
    if (const char *v = std::getenv("WEND_CONNECTION_IDLE_TIMEOUT_MS")) {
        const long long ms = std::strtoll(v, nullptr, 10);
        if (ms > 0)
            return std::chrono::milliseconds(ms);
    }
    return kIdleTimeout;
}

} // namespace

// What an incoming connection holds of the limits, given back however it ends.
struct PresenceEngine::Admission {
    Impl &impl;
    std::string address;
    std::string deviceId;
    Impl::Handshake handshake;

    Admission(Impl &i, std::string a, tcp::socket &socket) : impl(i), address(std::move(a)), handshake{address, &socket}
    {
        ++impl.connectionsByAddress[address];
        impl.handshakes.push_back(&handshake);
    }
    void handshakeEnded() { std::erase(impl.handshakes, &handshake); }
    // Counts the connection as the device's, or refuses it when the device or the authenticated
    // connections have no room.
    bool authenticate(const std::string &id)
    {
        const auto it = impl.connectionsByDevice.find(id);
        const std::size_t ofDevice = it == impl.connectionsByDevice.end() ? 0 : it->second;
        if (ofDevice >= kMaxConnectionsPerDevice || impl.authenticated >= kMaxAuthenticated
            || (ofDevice > 0 && impl.authenticated >= kMaxAuthenticated - kKeptForNewDevices))
            return false;
        handshakeEnded();
        ++impl.authenticated;
        ++impl.connectionsByDevice[id];
        deviceId = id;
        return true;
    }
    ~Admission()
    {
        handshakeEnded();
        if (!deviceId.empty()) {
            --impl.authenticated;
            if (--impl.connectionsByDevice[deviceId] == 0)
                impl.connectionsByDevice.erase(deviceId);
        }
        if (--impl.connectionsByAddress[address] == 0)
            impl.connectionsByAddress.erase(address);
    }
};

void PresenceEngine::Impl::dropOneHandshake()
{
    std::map<std::string, std::size_t> perAddress;
    for (const Handshake *h : handshakes)
        ++perAddress[h->address];
    auto victim = handshakes.begin();
    for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
        if (perAddress[(*it)->address] > perAddress[(*victim)->address])
            victim = it;
    }
    Handshake *dropped = *victim;
    handshakes.erase(victim);
    boost::system::error_code ignored;
    dropped->socket->shutdown(tcp::socket::shutdown_both, ignored);
    dropped->socket->cancel(ignored);
    logRefusal("connection", "too many handshakes at once: the oldest of the busiest address ended", dropped->address);
}

asio::awaitable<void> PresenceEngine::connectTo(SecureChannel &channel, const tcp::endpoint &endpoint,
                                                const std::string &deviceId)
{
    channel.setOperationTimeout(kConnectTimeout);
    try {
        co_await channel.connect(endpoint);
    } catch (const ChannelTimedOut &) {
        throw ApiFailure(apiError(StableErrorCode::io, "cannot reach the peer: it did not answer in time", true));
    } catch (const boost::system::system_error &e) {
        throw ApiFailure(apiError(StableErrorCode::io, "cannot reach the peer: " + e.code().message(), true));
    }
    channel.setOperationTimeout(kHandshakeTimeout);
    co_await channel.connectHandshake(selfHello(), deviceId, signer());
    channel.setOperationTimeout(kIdleTimeout);
}

HandshakeSigner PresenceEngine::signer()
{
    std::weak_ptr<PresenceEngine> weak = weak_from_this();
    return [weak](Bytes message) -> asio::awaitable<Bytes> {
        auto self = weak.lock();
        if (!self || self->_impl->disposed || !self->_impl->callback)
            co_return Bytes{};
        const PlatformAnswer answer = co_await askPlatform(self->_impl->callback->handle,
                                                           operationOf(PlatformOperationKindDto::identitySign, message));
        if (!answer.result || answer.result->errorCode)
            co_return Bytes{};
        co_return answer.result->bytes;
    };
}

PeerHello PresenceEngine::selfHello() const
{
    PeerHello hello;
    hello.identityKey = _impl->identityKey;
    hello.displayName = _impl->displayName;
    hello.platform = static_cast<std::int32_t>(_impl->platform);
    hello.tcpPort = _impl->acceptor ? _impl->acceptor->local_endpoint().port() : 0;
    return hello;
}

NearbyPeerDto PresenceEngine::peerFor(const PeerHello &hello, const std::string &remote) const
{
    const std::string deviceId = deviceIdOf(hello.identityKey);
    if (auto it = _impl->peers.find(deviceId); it != _impl->peers.end())
        return it->second.dto;
    NearbyPeerDto peer;
    peer.deviceId = deviceId;
    peer.displayName = hello.displayName;
    peer.publicKey = hello.identityKey;
    peer.platform = hello.platform >= 0 && hello.platform < PeerPlatformDtoCount ? static_cast<PeerPlatformDto>(hello.platform)
                                                                                 : PeerPlatformDto::linux;
    peer.availability = PeerAvailabilityDto::ready;
    peer.endpointHost = remote;
    peer.endpointPort = hello.tcpPort;
    return peer;
}

void PresenceEngine::runAcceptLoop()
{
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            for (;;) {
                boost::system::error_code ec;
                tcp::socket socket = co_await impl.acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
                if (impl.disposed)
                    co_return;
                if (ec) {
                    if (ec == asio::error::operation_aborted || !impl.acceptor->is_open())
                        co_return;
                    continue;
                }
                const auto remote = socket.remote_endpoint(ec);
                if (ec)
                    continue;
                const std::string address = remote.address().to_string();
                const auto held = impl.connectionsByAddress.find(address);
                if (held != impl.connectionsByAddress.end() && held->second >= kMaxConnectionsPerAddress) {
                    logRefusal("connection", "too many connections from one address", address);
                    continue; // the socket closes as it goes out of scope
                }
                if (impl.handshakes.size() >= kMaxHandshaking)
                    impl.dropOneHandshake();
                asio::co_spawn(Runtime::instance().io(), self->serveConnection(std::move(socket), address), asio::detached);
            }
        },
        asio::detached);
}

asio::awaitable<void> PresenceEngine::serveConnection(tcp::socket socket, std::string remote)
{
    auto self = shared_from_this();
    SecureChannel channel(std::move(socket));
    Impl::OpenSocket open(*_impl, channel.socket());
    Admission admission(*_impl, remote, channel.socket());
    ProgressDeadline deadline(channel.socket());
    bool handshaken = false;
    try {
        const PeerHello peer = co_await admitPeer(channel, admission, deadline, remote);
        handshaken = true;
        co_await serveMessages(channel, peer, remote, deadline);
    } catch (const ConnectionRefused &) {
        // logged where it was refused
    } catch (const AuthenticationFailed &e) {
        logRefusal(handshaken ? "frame" : "handshake", e.what(), remote);
    } catch (const WireError &e) {
        logRefusal("frame", e.what(), remote);
    } catch (const ChannelTimedOut &e) {
        logRefusal(handshaken ? "frame" : "handshake", e.what(), remote);
    } catch (const std::exception &) {
        if (deadline.expired())
            logRefusal(handshaken ? "connection" : "handshake", "no useful message in time", remote);
        // otherwise the peer closed or the connection broke: it ends
    }
}

// The handshake of an incoming connection, in the time it has for the whole of it; the
// connection then counts as its device's, or is refused when the device has no room.
asio::awaitable<PeerHello> PresenceEngine::admitPeer(SecureChannel &channel, Admission &admission,
                                                     ProgressDeadline &deadline, const std::string &remote)
{
    deadline.arm(kHandshakeTimeout);
    channel.setOperationTimeout(kHandshakeTimeout);
    PeerHello peer = co_await channel.acceptHandshake(selfHello(), signer());
    admission.handshakeEnded();
    if (!admission.authenticate(deviceIdOf(peer.identityKey))) {
        logRefusal("connection", "too many connections of one device", remote);
        throw ConnectionRefused();
    }
    co_return peer;
}

// The messages of an authenticated connection: Quick Texts, until an offer, which holds the
// connection for the rest of its life.
asio::awaitable<void> PresenceEngine::serveMessages(SecureChannel &channel, const PeerHello &peer, const std::string &remote,
                                                    ProgressDeadline &deadline)
{
    const auto idleTimeout = connectionIdleTimeout();
    deadline.arm(idleTimeout);
    channel.setOperationTimeout(kIdleTimeout);
    for (;;) {
        Bytes message = co_await channel.receive();
        if (message.empty())
            throw WireError("empty message");
        switch (static_cast<MessageType>(message[0])) {
        case MessageType::offer:
            co_await receiveOffer(channel, peer, remote, message, deadline);
            co_return;
        case MessageType::quickText:
            co_await receiveQuickText(channel, peer, remote, message, deadline, idleTimeout);
            break;
        default:
            throw WireError("unexpected message type");
        }
    }
}

} // namespace wend
