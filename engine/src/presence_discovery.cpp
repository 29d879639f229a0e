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
#include <cctype>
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

// A beacon of the engine's current announcement with the next counter, signed by the host.
asio::awaitable<std::pair<std::uint64_t, Bytes>> PresenceEngine::signNextBeacon()
{
    auto &impl = *_impl;
    const std::uint16_t tcpPort = impl.acceptor ? impl.acceptor->local_endpoint().port() : 0;
    // Milliseconds of the wall clock, and always more than the last one: fresher across starts too.
    impl.beaconCounter = std::max(impl.beaconCounter + 1, kBeaconSignedAnew | nowMs());
    const std::uint64_t counter = impl.beaconCounter;
    const Bytes body = beaconBody(impl.displayName, impl.platform, impl.availability, impl.identityKey, tcpPort,
                                  impl.revision, counter);
    const PlatformAnswer signature = co_await askPlatform(
        impl.callback->handle, operationOf(PlatformOperationKindDto::identitySign, beaconSignatureInput(body)));
    if (!signature.result || signature.result->errorCode || signature.result->bytes.size() != 64)
        throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                  signature.error.empty() ? "the device identity cannot sign" : signature.error));
    Bytes beacon = body;
    beacon.insert(beacon.end(), signature.result->bytes.begin(), signature.result->bytes.end());
    co_return std::pair<std::uint64_t, Bytes>{counter, std::move(beacon)};
}

// The beacon of what the engine announces now, to go out next; beacons signed ahead say
// something else and are dropped.
asio::awaitable<void> PresenceEngine::signBeacon()
{
    auto &impl = *_impl;
    ++impl.announcement;
    impl.readyBeacons.clear();
    auto [counter, beacon] = co_await signNextBeacon();
    // Two signatures may be on their way at once (a new availability and one signed ahead): the
    // newer counter stays whichever comes back last.
    if (counter < impl.sentCounter)
        co_return;
    impl.signedBeacon = std::move(beacon);
    impl.sentCounter = counter;
}

// Keeps kBeaconsAhead beacons signed, unless signing is under way already.
void PresenceEngine::resignBeacon()
{
    auto &impl = *_impl;
    if (impl.signingBeacon || impl.disposed || !impl.callback || impl.readyBeacons.size() >= kBeaconsAhead)
        return;
    impl.signingBeacon = true;
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            try {
                while (!impl.disposed && impl.callback && impl.readyBeacons.size() < kBeaconsAhead) {
                    const std::uint64_t announcement = impl.announcement;
                    auto signedAhead = co_await self->signNextBeacon();
                    if (announcement == impl.announcement)
                        impl.readyBeacons.push_back(std::move(signedAhead));
                }
                if (impl.signingFails)
                    logInfo("广播签名已恢复");
                impl.signingFails = false;
            } catch (const std::exception &e) {
                if (!impl.signingFails)
                    logInfo(std::string("广播签名失败 error=") + e.what());
                impl.signingFails = true;
            }
            impl.signingBeacon = false;
        },
        asio::detached);
}

// Sends a beacon once a second, each one signed for its turn; when none is ready the last one
// goes out again, which receivers take for no sign of life.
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
                if (!impl.readyBeacons.empty()) {
                    auto [counter, beacon] = std::move(impl.readyBeacons.front());
                    impl.readyBeacons.pop_front();
                    if (counter > impl.sentCounter) {
                        impl.signedBeacon = std::move(beacon);
                        impl.sentCounter = counter;
                    }
                }
                boost::system::error_code ec;
                impl.beaconOut->send_to(asio::buffer(impl.signedBeacon), target, 0, ec);
                self->resignBeacon();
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
        forgetBeyondLimit();
        impl.peerSinks.publish(impl.peerList());
    }
}

// Joins the discovery group and reads beacons; devices not heard for a while leave the list.
void PresenceEngine::startListening()
{
    auto &impl = *_impl;
    auto socket = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
    socket->set_option(udp::socket::reuse_address(true));
    // Room for a burst of beacons while the engine thread is busy (the system may allow less).
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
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
            boost::system::error_code ec;
            in->non_blocking(true, ec);
            for (;;) {
                udp::endpoint from;
                std::size_t n =
                    co_await in->async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec || self->_impl->beaconIn.get() != in)
                    co_return;
                self->onBeacon(buffer.data(), n, from.address());
                // Whatever else is waiting is read at once, a few hundred at most before the
                // engine's other work has its turn.
                for (int more = 0; more < 256 && self->_impl->beaconIn.get() == in; ++more) {
                    n = in->receive_from(asio::buffer(buffer), from, 0, ec);
                    if (ec)
                        break;
                    self->onBeacon(buffer.data(), n, from.address());
                }
                if (ec == asio::error::would_block || ec == asio::error::try_again)
                    ec.clear();
                if (ec || self->_impl->beaconIn.get() != in)
                    co_return;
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
    if (isChallenge(data, size))
        return onChallenge(data, size, from.to_string());
    if (isChallengeAnswer(data, size))
        return onChallengeAnswer(data, size, from.to_string());
    std::string why;
    std::uint64_t counter = 0;
    std::optional<NearbyPeerDto> parsed = decodeBeacon(data, size, &why, &counter);
    const std::string address = from.to_string();
    if (!parsed) {
        logRefusal("beacon", why, address);
        return;
    }
    NearbyPeerDto &peer = *parsed;
    if (peer.deviceId == impl.deviceId)
        return;
    peer.endpointHost = address;
    // What refuses a beacon without its signature comes first, so that a flood of beacons costs a
    // look-up each rather than a signature check.
    const Freshness freshness = freshnessOf(peer.deviceId, peer.revision, counter, address);
    if (freshness == Freshness::stale) {
        logRefusal("beacon", "not fresher than the device's last one", address);
        return;
    }
    if (freshness == Freshness::heardBefore)
        return; // the device signs every beacon anew: this one says nothing about now
    if (freshness == Freshness::otherRun) {
        // A signature is checked only when the beacon would add to a challenge: not while the
        // device waits for its answer with this start already noted (or no room for another),
        // nor for a while after it did not answer.
        const auto waiting = impl.waitingChallenges.find(peer.deviceId);
        if (waiting != impl.waitingChallenges.end()) {
            const auto &runs = waiting->second.runs;
            if (runs.size() >= kRunsPerWaitingChallenge || std::find(runs.begin(), runs.end(), peer.revision) != runs.end())
                return;
        } else if (const auto last = impl.challenged.find(peer.deviceId);
                   last != impl.challenged.end() && std::chrono::steady_clock::now() - last->second < kChallengeInterval) {
            return;
        }
        if (!beaconSignatureHolds(data, size, peer.publicKey)) {
            logRefusal("beacon", "signature does not verify", address);
            return;
        }
        challenge(peer, address, true, counter);
        return;
    }
    const bool listed = impl.peers.count(peer.deviceId) != 0;
    const bool known = impl.known.count(peer.deviceId) != 0;
    const Place place = listed ? Place{true, std::nullopt} : placeFor(peer.deviceId, address);
    if (!place.granted && !known) {
        logRefusal("beacon", "the nearby list has no room for another device", address);
        return;
    }
    if (!beaconSignatureHolds(data, size, peer.publicKey)) {
        logRefusal("beacon", "signature does not verify", address);
        return;
    }
    if (known) {
        // A device that left keeps its freshness even while the list has no place for it.
        auto &device = impl.known[peer.deviceId];
        device.counter = counter;
        device.address = address;
        device.revision = peer.revision;
        device.newest = std::max(device.newest, counter & ~kBeaconSignedAnew);
        device.port = peer.endpointPort;
    }
    if (!place.granted) {
        logRefusal("beacon", "the nearby list has no room for another device", address);
        return;
    }
    // Nothing is known of this device here, so any beacon of it counts as fresh: one signed a
    // while ago may be a recording of a device that has left, sent from anywhere. It is listed
    // only once the device has proven its key at this address. Beacons without the flag (earlier
    // builds, which sign one beacon for long) are taken as before.
    if (!known && (counter & kBeaconSignedAnew) && !signedJustNow(counter)
        && !impl.isDevicesOwnAddress(peer.deviceId, address) && !impl.provenFresh(peer.deviceId, peer.revision, counter)) {
        challenge(peer, address);
        return;
    }
    if (place.displaced)
        unlist(*place.displaced);
    if (!known)
        impl.known[peer.deviceId] =
            Impl::KnownDevice{counter, address, ++impl.listings, peer.revision, counter & ~kBeaconSignedAnew, peer.endpointPort};
    auto it = impl.peers.find(peer.deviceId);
    const bool changed = it == impl.peers.end() || !sameAnnouncement(it->second.dto, peer);
    impl.peers[peer.deviceId] = Impl::SeenPeer{peer, std::chrono::steady_clock::now()};
    if (changed || place.displaced)
        publishPeers();
}

PresenceEngine::Freshness PresenceEngine::freshnessOf(const std::string &deviceId, const Bytes &revision,
                                                      std::uint64_t counter, const std::string &address) const
{
    // Within one start of a device (one revision), a beacon older than the last one is a
    // recording; one as old is the same beacon again, which counts only from where it came first,
    // and not at all from a device that signs each beacon anew: a device moves to another address
    // only with a fresher beacon. Counters compare by their time, without the flag, so that a
    // device that goes back to an earlier build is heard again with its next beacon.
    // A beacon of another start is fresh when it is newer than any heard of the device. One that
    // is not may be of a device started again with its clock set back: it is fresh once the
    // device has answered with that revision, from the floor it named on. A start that an answer
    // showed to be over never counts again.
    const auto &impl = *_impl;
    if (impl.runEnded(deviceId, revision))
        return Freshness::stale;
    const auto known = impl.known.find(deviceId);
    if (known == impl.known.end())
        return Freshness::fresh;
    const std::uint64_t time = counter & ~kBeaconSignedAnew;
    if (known->second.revision != revision) {
        if (time > known->second.newest || impl.provenFresh(deviceId, revision, counter))
            return Freshness::fresh;
        return Freshness::otherRun;
    }
    const std::uint64_t last = known->second.counter & ~kBeaconSignedAnew;
    if (time > last)
        return Freshness::fresh;
    if (time < last || known->second.address != address)
        return Freshness::stale;
    return (counter & kBeaconSignedAnew) ? Freshness::heardBefore : Freshness::again;
}

bool PresenceEngine::signedJustNow(std::uint64_t counter)
{
    std::uint64_t recentMs = static_cast<std::uint64_t>(std::chrono::milliseconds(kBeaconRecent).count());
    if (const char *v = std::getenv("WEND_BEACON_RECENT_MS")) {
        const long long ms = std::strtoll(v, nullptr, 10);
        if (ms > 0)
            recentMs = static_cast<std::uint64_t>(ms);
    }
    const std::uint64_t signedAt = counter & ~kBeaconSignedAnew;
    const std::uint64_t now = nowMs();
    return (signedAt > now ? signedAt - now : now - signedAt) <= recentMs;
}

PresenceEngine::Place PresenceEngine::placeFor(const std::string &deviceId, const std::string &address) const
{
    const auto &impl = *_impl;
    const bool stranger = !impl.known.count(deviceId) && !impl.isKnown(deviceId);
    if (stranger && impl.peers.size() >= kMaxPeers)
        return Place{false, std::nullopt}; // ranks after every listed device
    std::size_t fromAddress = 0;
    for (const auto &[id, seen] : impl.peers)
        fromAddress += seen.dto.endpointHost == address ? 1 : 0;
    // The last places are kept for devices from addresses that hold none: strangers of a few
    // addresses that beacon first cannot take the whole list before a device of another address
    // is heard.
    const std::size_t open = stranger && fromAddress > 0 ? kMaxPeers - kPeersKeptForNewAddresses : kMaxPeers;
    if (impl.peers.size() < open && fromAddress < kMaxPeersPerAddress)
        return Place{true, std::nullopt};
    if (impl.peers.size() < kMaxPeers && fromAddress < kMaxPeersPerAddress)
        return Place{false, std::nullopt}; // a stranger keeps off the places kept for others
    // The list (or the address's share) is full: the device ranked last among those this one
    // would have to replace gives way to a device ranked before it, never to a newcomer.
    const bool addressFull = fromAddress >= kMaxPeersPerAddress;
    const std::string *last = nullptr;
    std::pair<int, std::uint64_t> lastRank{};
    for (const auto &[id, seen] : impl.peers) {
        if (addressFull && seen.dto.endpointHost != address)
            continue;
        const auto rank = impl.rankOf(id);
        if (!last || rank > lastRank) {
            last = &id;
            lastRank = rank;
        }
    }
    if (last && impl.rankOf(deviceId) < lastRank)
        return Place{true, *last};
    return Place{false, std::nullopt};
}

void PresenceEngine::unlist(const std::string &deviceId)
{
    _impl->peers.erase(deviceId);
    forgetBeyondLimit();
}

// Of the devices that left and are not trusted, the ones listed last are forgotten first.
void PresenceEngine::forgetBeyondLimit()
{
    auto &impl = *_impl;
    for (;;) {
        std::size_t departed = 0;
        auto latest = impl.known.end();
        for (auto it = impl.known.begin(); it != impl.known.end(); ++it) {
            if (impl.peers.count(it->first) || impl.trusted.count(it->first))
                continue;
            ++departed;
            if (latest == impl.known.end() || it->second.seniority > latest->second.seniority)
                latest = it;
        }
        if (departed <= kRememberedDevices)
            return;
        impl.known.erase(latest);
    }
}

void PresenceEngine::setTrustedDevices(const std::vector<std::string> &deviceIds)
{
    auto &impl = *_impl;
    impl.trusted.clear();
    for (const std::string &id : deviceIds) {
        if (impl.trusted.size() >= kMaxTrustedDevices)
            break;
        std::string lower = id;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        impl.trusted.insert(std::move(lower));
    }
    forgetBeyondLimit();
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
    if (changed) {
        forgetBeyondLimit();
        publishPeers();
    }
}

void PresenceEngine::watchNearbyPeers(WendPort sink)
{
    _impl->peerSinks.add(sink);
    _impl->peerSinks.publishTo(sink, _impl->peerList());
}

} // namespace wend
