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

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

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
    Impl::Handshake handshake;
    Impl::Place place;
    bool authenticated = false;

    Admission(Impl &i, std::string a, tcp::socket &socket) : impl(i), address(std::move(a)), handshake{address, &socket}
    {
        ++impl.connectionsByAddress[address];
        impl.handshakes.push_back(&handshake);
        place.address = address;
        place.socket = &socket;
    }
    void handshakeEnded() { std::erase(impl.handshakes, &handshake); }
    // Counts the connection as the device's; otherwise says why it is refused. A device known
    // here, or one that holds no connection yet, takes the place of a stranger's idle connection
    // when every place is taken.
    const char *authenticate(const std::string &id, const ProgressDeadline &deadline)
    {
        const auto it = impl.connectionsByDevice.find(id);
        const std::size_t ofDevice = it == impl.connectionsByDevice.end() ? 0 : it->second;
        if (ofDevice >= kMaxConnectionsPerDevice)
            return "too many connections of one device";
        const bool known = impl.isKnown(id);
        const bool newcomer = ofDevice == 0;
        if (!known && !newcomer && impl.authenticated >= kMaxAuthenticated - kKeptForNewDevices)
            return "too many authenticated connections: the last places are kept for devices that hold none";
        if (impl.authenticated >= kMaxAuthenticated && !impl.endOneStranger(id))
            return known ? "too many authenticated connections, all of them of devices known here"
                         : "too many authenticated connections, none of them an idle one of a device not known here";
        handshakeEnded();
        impl.noteProvenAddress(id, address);
        ++impl.authenticated;
        ++impl.connectionsByDevice[id];
        place.deviceId = id;
        place.deadline = &deadline;
        impl.places.push_back(&place);
        authenticated = true;
        return nullptr;
    }
    ~Admission()
    {
        handshakeEnded();
        if (authenticated)
            impl.release(place);
        if (--impl.connectionsByAddress[address] == 0)
            impl.connectionsByAddress.erase(address);
    }
};

void PresenceEngine::Impl::release(Place &place)
{
    if (place.ended)
        return;
    place.ended = true;
    std::erase(places, &place);
    --authenticated;
    if (--connectionsByDevice[place.deviceId] == 0)
        connectionsByDevice.erase(place.deviceId);
}

bool PresenceEngine::Impl::endOneStranger(const std::string &newcomer)
{
    const auto waitsWithOffer = [&](const Place *place) {
        return std::any_of(incoming.begin(), incoming.end(), [&](const auto &pending) {
            return pending->channel && &pending->channel->socket() == place->socket;
        });
    };
    // A waiting offer is ended for a device known here, or for a device listed nearby that would
    // take a place of the offers beyond their pool (see pendingOfferLimit) from a listed device
    // ranked after it: so strangers whose offers hold every connection shut out only devices
    // newer than they. Devices never listed keep their own share.
    const Standing standing = standingOf(newcomer);
    const auto rank = rankOf(newcomer);
    const auto mayEndOffer = [&](const Place *place) {
        return standing == Standing::known
            || (standing == Standing::listed && standingOf(place->deviceId) == Standing::listed && rank < rankOf(place->deviceId));
    };
    Place *victim = nullptr;
    bool victimWaits = false;
    for (Place *place : places) {
        if (isKnown(place->deviceId))
            continue;
        const bool waits = waitsWithOffer(place);
        if (waits && !mayEndOffer(place))
            continue;
        // Connections without a waiting offer first, then, of those that wait, the one of the
        // device ranked last; then the one idle longest.
        const bool better = [&] {
            if (!victim)
                return true;
            if (victimWaits != waits)
                return victimWaits;
            if (waits && rankOf(place->deviceId) != rankOf(victim->deviceId))
                return rankOf(victim->deviceId) < rankOf(place->deviceId);
            return place->deadline->armedAt() < victim->deadline->armedAt();
        }();
        if (better) {
            victim = place;
            victimWaits = waits;
        }
    }
    if (!victim)
        return false;
    release(*victim);
    boost::system::error_code ignored;
    victim->socket->shutdown(tcp::socket::shutdown_both, ignored);
    victim->socket->cancel(ignored);
    logRefusal("connection", "too many authenticated connections: the longest idle one of a device not known here ended",
               victim->address);
    return true;
}

bool PresenceEngine::Impl::isKnown(const std::string &deviceId) const
{
    // A device the application hands over is known here as well as one this device's user reached.
    return trusted.count(deviceId) || knownDeviceSet.count(deviceId);
}

void PresenceEngine::Impl::markKnown(const std::string &deviceId)
{
    std::erase(knownDevices, deviceId);
    knownDevices.push_back(deviceId);
    knownDeviceSet.insert(deviceId);
    while (knownDevices.size() > kRememberedKnownDevices) {
        knownDeviceSet.erase(knownDevices.front());
        knownDevices.pop_front();
    }
}

bool PresenceEngine::Impl::isKnownDevicesAddress(const std::string &address) const
{
    for (const auto &[id, seen] : peers) {
        if (seen.dto.endpointHost == address && isKnown(id))
            return true;
    }
    return std::any_of(provenAddresses.begin(), provenAddresses.end(),
                       [&](const auto &entry) { return entry.second == address && isKnown(entry.first); });
}

void PresenceEngine::Impl::noteProvenAddress(const std::string &deviceId, const std::string &address)
{
    std::erase_if(provenAddresses, [&](const auto &entry) { return entry.first == deviceId; });
    // Throwaway keys proven at one address replace one another, never the devices of other
    // addresses: each address keeps its few most recent.
    const auto ofAddress = [&] {
        return std::count_if(provenAddresses.begin(), provenAddresses.end(), [&](const auto &e) { return e.second == address; });
    };
    while (ofAddress() >= static_cast<std::ptrdiff_t>(kProvenDevicesPerAddress))
        provenAddresses.erase(std::find_if(provenAddresses.begin(), provenAddresses.end(),
                                           [&](const auto &e) { return e.second == address; }));
    provenAddresses.emplace_back(deviceId, address);
    while (provenAddresses.size() > kRememberedKnownDevices)
        provenAddresses.pop_front();
}

bool PresenceEngine::Impl::isDevicesOwnAddress(const std::string &deviceId, const std::string &address) const
{
    if (const auto it = known.find(deviceId); it != known.end() && it->second.address == address)
        return true;
    return std::any_of(provenAddresses.begin(), provenAddresses.end(),
                       [&](const auto &entry) { return entry.first == deviceId && entry.second == address; });
}

bool PresenceEngine::Impl::dropOneHandshake(const std::string &newcomerAddress)
{
    std::map<std::string, std::size_t> perAddress{{newcomerAddress, 1}};
    std::map<std::string, std::size_t> perDevice;
    std::map<const Handshake *, bool> fromOwnAddress;
    std::set<const Handshake *> kept;
    for (const Handshake *h : handshakes) {
        ++perAddress[h->address];
        if (h->claimedDevice.empty())
            continue;
        const bool own = isDevicesOwnAddress(h->claimedDevice, h->address);
        fromOwnAddress[h] = own;
        if (!own)
            ++perDevice[h->claimedDevice];
        // A device known here, from where it was last heard, keeps its handshake: no newcomer
        // can be one with a better claim, since a connection comes from its real address.
        if (own && isKnown(h->claimedDevice))
            kept.insert(h);
    }
    // So does a handshake whose hello has not arrived yet from the address a device known here
    // is listed at or was last proven at: it may be that device's.
    for (const Handshake *h : handshakes) {
        if (h->claimedDevice.empty() && isKnownDevicesAddress(h->address))
            kept.insert(h);
    }
    // Compared in order: the larger share of its address or claimed device, the larger share of
    // its address alone, a client that said nothing yet. The pool is oldest first, so the oldest
    // of equals stays the victim. A claim from the device's own address has no device share.
    const auto rank = [&](const Handshake *h) {
        const std::size_t ofAddress = perAddress[h->address];
        const std::size_t ofDevice = h->claimedDevice.empty() || fromOwnAddress[h] ? 0 : perDevice[h->claimedDevice];
        return std::make_tuple(std::max(ofAddress, ofDevice), ofAddress, h->claimedDevice.empty());
    };
    auto victim = handshakes.end();
    for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
        if (!kept.count(*it) && (victim == handshakes.end() || rank(*it) > rank(*victim)))
            victim = it;
    }
    if (victim == handshakes.end())
        return false;
    Handshake *dropped = *victim;
    handshakes.erase(victim);
    boost::system::error_code ignored;
    dropped->socket->shutdown(tcp::socket::shutdown_both, ignored);
    dropped->socket->cancel(ignored);
    logRefusal("connection", "too many handshakes at once: one of the address or device holding the most of them ended",
               dropped->address);
    return true;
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
    // The user chose this device, and the handshake proved that it is the one named.
    _impl->markKnown(deviceId);
    _impl->noteProvenAddress(deviceId, endpoint.address().to_string());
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
                if (impl.handshakes.size() >= kMaxHandshaking && !impl.dropOneHandshake(address)) {
                    logRefusal("connection", "too many handshakes at once, all of them of devices known here", address);
                    continue;
                }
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
    ProgressDeadline deadline(channel.socket());
    Admission admission(*_impl, remote, channel.socket());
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
    Impl::Handshake &pending = admission.handshake;
    PeerHello peer = co_await channel.acceptHandshake(selfHello(), signer(), [&pending](const PeerHello &hello) {
        pending.claimedDevice = deviceIdOf(hello.identityKey);
    });
    admission.handshakeEnded();
    if (const char *why = admission.authenticate(deviceIdOf(peer.identityKey), deadline)) {
        logRefusal("connection", why, remote);
        co_await turnAway(channel, deadline, why);
        throw ConnectionRefused();
    }
    co_return peer;
}

// Tells a device turned away after its handshake that the receiver is busy, so that its offer or
// Quick Text fails with that reason rather than with a closed connection. Whatever it sends
// meanwhile is read and dropped until it closes, for a moment at most (the connection still
// counts for its address), so that the close cannot reset the connection before the answer is
// read.
asio::awaitable<void> PresenceEngine::turnAway(SecureChannel &channel, ProgressDeadline &deadline, const char *why)
{
    deadline.arm(kTurnAwayTime);
    channel.setOperationTimeout(kTurnAwayTime);
    try {
        co_await channel.send(refusalMessage(StableErrorCode::notReady, true, std::string("the receiver is busy: ") + why));
        channel.socket().shutdown(tcp::socket::shutdown_send);
        for (;;)
            co_await channel.receive();
    } catch (const std::exception &) {
        // it closed, or the moment is over
    }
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
