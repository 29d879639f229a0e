// Discovery: this device's signed beacon, sent to the discovery group once a second, and the
// nearby list built from the beacons of others.
#include "presence_impl.h"

#include "platform_ask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace presence;

namespace presence {

std::uint16_t discoveryPort()
{
    if (const char *v = std::getenv("WEND_DISCOVERY_PORT")) {
        const long port = std::strtol(v, nullptr, 10);
        if (port > 0 && port < 65536)
            return static_cast<std::uint16_t>(port);
    }
    return 47321;
}

asio::ip::address_v4 discoveryGroup()
{
    if (const char *v = std::getenv("WEND_DISCOVERY_GROUP")) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address_v4(v, ec);
        if (!ec && address.is_multicast())
            return address;
    }
    return asio::ip::make_address_v4("239.255.77.21");
}

std::optional<Interface> findInterface(const Opt<Text> &name, const Opt<U32> &index)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<Interface> chosen;
    std::optional<Interface> loopback;
    for (ifaddrs *it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP))
            continue;
        Interface candidate;
        candidate.name = it->ifa_name;
        candidate.index = if_nametoindex(it->ifa_name);
        candidate.address = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr));
        if (name || index) {
            if ((name && *name == candidate.name) || (!name && index && *index == candidate.index)) {
                chosen = candidate;
                break;
            }
            continue;
        }
        if (it->ifa_flags & IFF_LOOPBACK) {
            if (!loopback)
                loopback = candidate;
            continue;
        }
        if ((it->ifa_flags & IFF_MULTICAST) && !chosen)
            chosen = candidate;
    }
    freeifaddrs(list);
    if (!chosen && !name && !index)
        chosen = loopback;
    return chosen;
}

} // namespace presence

namespace {

bool sameAnnouncement(const NearbyPeerDto &a, const NearbyPeerDto &b)
{
    return a.displayName == b.displayName && a.availability == b.availability && a.platform == b.platform
        && a.endpointHost == b.endpointHost && a.endpointPort == b.endpointPort && a.revision == b.revision;
}

} // namespace

asio::awaitable<void> PresenceEngine::signBeacon()
{
    auto &impl = *_impl;
    const std::uint16_t tcpPort = impl.acceptor ? impl.acceptor->local_endpoint().port() : 0;
    // Milliseconds of the wall clock, and always more than the last one: fresher across starts too.
    impl.beaconCounter = std::max(impl.beaconCounter + 1, nowMs());
    const Bytes body = beaconBody(impl.displayName, impl.platform, impl.availability, impl.identityKey, tcpPort,
                                  impl.revision, impl.beaconCounter);
    const PlatformAnswer signature = co_await askPlatform(
        impl.callback->handle, operationOf(PlatformOperationKindDto::identitySign, beaconSignatureInput(body)));
    if (!signature.result || signature.result->errorCode || signature.result->bytes.size() != 64)
        throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                  signature.error.empty() ? "the device identity cannot sign" : signature.error));
    Bytes beacon = body;
    beacon.insert(beacon.end(), signature.result->bytes.begin(), signature.result->bytes.end());
    impl.signedBeacon = std::move(beacon);
}

void PresenceEngine::runBeaconLoop()
{
    auto self = shared_from_this();
    _impl->beaconTimer = std::make_unique<asio::steady_timer>(Runtime::instance().io());
    asio::co_spawn(
        Runtime::instance().io(),
        [self]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            const udp::endpoint target(impl.group, impl.port);
            while (!impl.disposed) {
                boost::system::error_code ec;
                impl.beaconOut->send_to(asio::buffer(impl.signedBeacon), target, 0, ec);
                impl.beaconTimer->expires_after(kBeaconInterval);
                co_await impl.beaconTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::detached);
}

void PresenceEngine::setBrowsing(bool browsing)
{
    auto &impl = *_impl;
    impl.browsingRequested = browsing;
    if (!impl.started || impl.disposed || browsing == impl.browsing)
        return;
    impl.browsing = browsing;
    if (browsing)
        startListening();
    else
        stopListening();
}

void PresenceEngine::stopListening()
{
    auto &impl = *_impl;
    boost::system::error_code ec;
    if (impl.beaconIn)
        impl.beaconIn->close(ec);
    if (impl.expiryTimer)
        impl.expiryTimer->cancel();
    impl.beaconIn.reset();
    if (!impl.peers.empty()) {
        impl.peers.clear();
        impl.peerSinks.publish(impl.peerList());
    }
}

// Joins the discovery group and reads beacons; devices not heard for a while leave the list.
void PresenceEngine::startListening()
{
    auto &impl = *_impl;
    auto socket = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
    socket->set_option(udp::socket::reuse_address(true));
    socket->bind(udp::endpoint(asio::ip::address_v4::any(), impl.port));
    socket->set_option(asio::ip::multicast::join_group(impl.group, impl.iface.address));
    impl.beaconIn = std::move(socket);
    impl.expiryTimer = std::make_unique<asio::steady_timer>(Runtime::instance().io());
    auto self = shared_from_this();
    udp::socket *in = impl.beaconIn.get();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, in]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(kMaxBeacon + 1);
            for (;;) {
                udp::endpoint from;
                boost::system::error_code ec;
                const std::size_t n =
                    co_await in->async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec || self->_impl->beaconIn.get() != in)
                    co_return;
                self->onBeacon(buffer.data(), n, from.address());
            }
        },
        asio::detached);
    asio::steady_timer *timer = impl.expiryTimer.get();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, timer]() -> asio::awaitable<void> {
            for (;;) {
                boost::system::error_code ec;
                timer->expires_after(500ms);
                co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec || self->_impl->expiryTimer.get() != timer)
                    co_return;
                self->expirePeers();
            }
        },
        asio::detached);
}

void PresenceEngine::onBeacon(const std::uint8_t *data, std::size_t size, const asio::ip::address &from)
{
    auto &impl = *_impl;
    std::string why;
    std::uint64_t counter = 0;
    std::optional<NearbyPeerDto> parsed = parseBeacon(data, size, &why, &counter);
    const std::string address = from.to_string();
    if (!parsed) {
        logRefusal("beacon", why, address);
        return;
    }
    NearbyPeerDto &peer = *parsed;
    if (peer.deviceId == impl.deviceId)
        return;
    peer.endpointHost = address;
    if (const char *refused = beaconRefusal(peer.deviceId, counter, address)) {
        logRefusal("beacon", refused, address);
        return;
    }
    rememberCounter(peer.deviceId, counter, address);
    auto it = impl.peers.find(peer.deviceId);
    const bool changed = it == impl.peers.end() || !sameAnnouncement(it->second.dto, peer);
    impl.peers[peer.deviceId] = Impl::SeenPeer{peer, std::chrono::steady_clock::now()};
    if (changed)
        publishPeers();
}

// Why a well-signed beacon of `deviceId` from `address` does not count; null when it does.
const char *PresenceEngine::beaconRefusal(const std::string &deviceId, std::uint64_t counter, const std::string &address) const
{
    const auto &impl = *_impl;
    // A beacon older than the last one of its device is a recording; one as old is the same
    // beacon again, which counts only from where it came first: a device moves to another
    // address only with a fresher beacon.
    const auto known = impl.counters.find(deviceId);
    if (known != impl.counters.end()
        && (counter < known->second.counter || (counter == known->second.counter && known->second.address != address)))
        return "not fresher than the device's last one";
    if (impl.peers.count(deviceId))
        return nullptr;
    const auto fromAddress = std::count_if(impl.peers.begin(), impl.peers.end(),
                                           [&](const auto &entry) { return entry.second.dto.endpointHost == address; });
    if (impl.peers.size() >= kMaxPeers || static_cast<std::size_t>(fromAddress) >= kMaxPeersPerAddress)
        return "the nearby list has no room for another device";
    return nullptr;
}

// The device's last counter and address, kept for the devices heard most lately.
void PresenceEngine::rememberCounter(const std::string &deviceId, std::uint64_t counter, const std::string &address)
{
    auto &impl = *_impl;
    if (!impl.counters.count(deviceId)) {
        impl.counterOrder.push_back(deviceId);
        while (impl.counterOrder.size() > kRememberedCounters) {
            impl.counters.erase(impl.counterOrder.front());
            impl.counterOrder.pop_front();
        }
    }
    impl.counters[deviceId] = Impl::LastBeacon{counter, address};
}

void PresenceEngine::publishPeers()
{
    auto &impl = *_impl;
    if (impl.disposed)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - impl.peerListSent >= kPeerListInterval && !impl.peerListDue) {
        impl.peerListSent = now;
        impl.peerSinks.publish(impl.peerList());
        return;
    }
    if (impl.peerListDue)
        return; // the next update is on its way and will carry this change too
    impl.peerListDue = true;
    if (!impl.peerListTimer)
        impl.peerListTimer = std::make_unique<asio::steady_timer>(Runtime::instance().io());
    impl.peerListTimer->expires_at(impl.peerListSent + kPeerListInterval);
    std::weak_ptr<PresenceEngine> weak = weak_from_this();
    impl.peerListTimer->async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->_impl->disposed)
            return;
        auto &impl = *self->_impl;
        impl.peerListDue = false;
        impl.peerListSent = std::chrono::steady_clock::now();
        impl.peerSinks.publish(impl.peerList());
    });
}

void PresenceEngine::expirePeers()
{
    auto &impl = *_impl;
    const auto now = std::chrono::steady_clock::now();
    bool changed = false;
    for (auto it = impl.peers.begin(); it != impl.peers.end();) {
        if (now - it->second.lastSeen > kPeerTimeout) {
            it = impl.peers.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        publishPeers();
}

void PresenceEngine::watchNearbyPeers(WendPort sink)
{
    _impl->peerSinks.add(sink);
    _impl->peerSinks.publishTo(sink, _impl->peerList());
}

} // namespace wend
