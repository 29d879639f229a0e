/*
 * Announces this device with signed UDP multicast beacons, keeps a timed list of the devices heard
 * the same way, and carries Quick Texts and transfer offers over authenticated TCP channels. start
 * fetches the identity key, opens the acceptor, signs a first beacon and then launches the accept
 * and beacon loops. An incoming connection runs in serveConnection, which may pass it to
 * receiveOffer, where it stays parked until an answer, the expiry or the sender ends the pending
 * read. An accepted offer hands its socket and keys to a TransferWorker tied to the session's
 * Activity. Everything shares one Impl without locks, so it relies on calls and coroutines not
 * running at the same time.
 */
#include "presence_engine.h"

#include "beacon.h"
#include "engine_log.h"
#include "identity.h"
#include "platform_ask.h"
#include "secure_channel.h"
#include "sealed_stream.h"
#include "transfer_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Applied on both sides with >, so a text of exactly 32768 bytes passes. sendQuickText answers a
// longer one with invalidInput, in a message that spells the number out; serveConnection ends the
// connection that brings one.
constexpr std::size_t kMaxQuickTextBytes = 32768;
// Incoming connections: every source address has a share, connections still in their handshake
// and authenticated ones are counted apart, and the last authenticated places are kept for
// devices that hold no connection yet, so that one device or one address cannot take them all.
constexpr std::size_t kMaxConnectionsPerAddress = 4;
// A full handshake pool does not turn the newcomer away: runAcceptLoop ends an older handshake
// through dropOneHandshake and then serves the new connection.
constexpr std::size_t kMaxHandshaking = 8;
constexpr std::size_t kMaxAuthenticated = 16;
constexpr std::size_t kMaxConnectionsPerDevice = 2;
// With 16 places and 4 kept, once 12 connections are authenticated a device that already holds one
// is refused a second, while a device holding none is still admitted until 16 is reached.
constexpr std::size_t kKeptForNewDevices = 4;
// One window shared by all senders. A request id pushed out by 256 newer ones would count as new
// again and its text would be published a second time.
constexpr std::size_t kRememberedRequests = 256;
constexpr auto kBeaconInterval = 1s;
// Four beacon intervals, so a device stays listed through a few lost datagrams. The sweep runs
// every 500 ms, so a silent device goes between 4 and about 4.5 seconds after its last beacon.
constexpr auto kPeerTimeout = 4s;
// The nearby list: at most this many devices, at most this many of them announced from one
// address, and at most a few list updates a second, however many beacons arrive.
constexpr std::size_t kMaxPeers = 64;
// Counted by the address the datagram came from, and checked only when a device would be new to
// the list.
constexpr std::size_t kMaxPeersPerAddress = 8;
constexpr auto kPeerListInterval = 250ms;
// Beacon counters of devices seen lately, kept after they left so that a recorded beacon sent
// again cannot bring a device back at another address.
constexpr std::size_t kRememberedCounters = 1024;
// How long one connect, read or write of a connection may take.
constexpr auto kConnectTimeout = 5s;
// Used in two ways: as the time of a single channel operation, and in serveConnection also as the
// time for the whole incoming handshake.
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kIdleTimeout = 30s;
// Longer than the 60 seconds an offer waits by default at the receiver, so the sender normally
// hears the receiver's expired message before its own read gives up.
constexpr auto kAnswerTimeout = 15min;
// Pending offers: a device and a source address have a share each; the overall limit applies to
// devices that are not listed nearby, so that a listed device is never refused because of others.
constexpr std::size_t kMaxPendingOffers = 8;
// The one pending-offer limit that also applies to devices listed nearby; see pendingOfferLimit.
constexpr std::size_t kMaxPendingOffersPerDevice = 2;
constexpr std::size_t kMaxPendingOffersPerAddress = 4;
constexpr std::uint8_t kMessageQuickText = static_cast<std::uint8_t>(MessageType::quickText);
constexpr std::uint8_t kMessageQuickTextAck = static_cast<std::uint8_t>(MessageType::quickTextAck);

// How long an incoming connection may go without a useful message (a handshake completed, a new
// Quick Text, an offer); WEND_CONNECTION_IDLE_TIMEOUT_MS shortens it for tests.
std::chrono::milliseconds connectionIdleTimeout()
{
    // Read anew for each connection. strtoll yields 0 for text that does not start with a number,
    // so such a value, like zero or a negative one, falls through to kIdleTimeout.
    if (const char *v = std::getenv("WEND_CONNECTION_IDLE_TIMEOUT_MS")) {
        const long long ms = std::strtoll(v, nullptr, 10);
        if (ms > 0)
            return std::chrono::milliseconds(ms);
    }
    return kIdleTimeout;
}

} // namespace

// Closes an incoming connection that makes no useful progress in time: unlike the channel's
// per-operation times it is renewed only by what the connection achieves, not by any frame.
class ProgressDeadline {
public:
    // Keeps a reference, so the socket must outlive this object. serveConnection gets that by
    // declaring the deadline after the channel, which destroys it first.
    explicit ProgressDeadline(tcp::socket &socket) : _socket(socket), _timer(socket.get_executor()) {}
    ~ProgressDeadline() { disarm(); }

    void arm(std::chrono::steady_clock::duration time)
    {
        // Setting a new expiry cancels the earlier wait, whose handler then runs with an error and
        // returns without touching the socket.
        _timer.expires_after(time);
        // An expiry already queued when the deadline was renewed carries an old generation.
        const std::uint64_t generation = ++_generation;
        // The order of the tests matters: the weak pointer is looked at before _generation,
        // because a handler that was already queued may run after this object is gone, and then no
        // member may be read.
        _timer.async_wait([this, generation, alive = std::weak_ptr<bool>(_alive)](boost::system::error_code ec) {
            if (ec || alive.expired() || generation != _generation)
                return;
            // Set before the cancel, so that when the aborted read surfaces in serveConnection,
            // expired() already tells a missed deadline from a peer that left.
            _expired = true;
            boost::system::error_code ignored;
            // Cancelling only aborts the pending operations. The socket stays open until the
            // coroutine that owns it unwinds.
            _socket.cancel(ignored);
        });
    }
    void disarm()
    {
        // Raising the generation voids an expiry that has already been queued, which cancelling
        // the timer can no longer stop.
        ++_generation;
        _timer.cancel();
    }
    bool expired() const { return _expired; }

private:
    tcp::socket &_socket;
    asio::steady_timer _timer;
    bool _expired = false;
    std::uint64_t _generation = 0;
    // A life token: handlers hold it weakly, so it expires together with this object without
    // keeping it alive.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

namespace {

// How long a received offer waits for the user; WEND_OFFER_TTL_MS overrides it for tests.
std::uint64_t offerTtlMs()
{
    // Same rule as the idle time: a value that does not parse to a positive number leaves the
    // default of 60000 ms.
    if (const char *v = std::getenv("WEND_OFFER_TTL_MS")) {
        const long long ms = std::strtoll(v, nullptr, 10);
        if (ms > 0)
            return static_cast<std::uint64_t>(ms);
    }
    return 60000;
}

// A message that consists of its type byte alone, as used for reject and expired.
Bytes typed(MessageType type)
{
    return Bytes{static_cast<std::uint8_t>(type)};
}

// Writes type, code, retryable flag and text in that order. The refuse branch in sendOffer reads
// the fields in the same order, so a change here needs one there.
Bytes refusal(StableErrorCode code, bool retryable, const std::string &text)
{
    WireWriter w;
    w.little(static_cast<std::uint8_t>(MessageType::refuse));
    write(w, code);
    write(w, retryable);
    write(w, text);
    return std::move(w.bytes);
}

TransferCapabilityDto capability(const std::string &transferId, std::uint16_t port);

// Beacons are sent to this port and received on it, so devices find each other only when they use
// the same one. Values outside 1 to 65535 fall back to the default.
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

// Wall clock time, which may jump. It serves for times shown to others and as the base of beacon
// counters; timeouts here run on the steady clock instead.
std::uint64_t nowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The address is used twice after start: the acceptor binds to it, and multicast is sent and
// joined through it.
struct Interface {
    std::string name;
    unsigned index = 0;
    asio::ip::address_v4 address;
};

// The IPv4 interface named by name or index, or the first multicast-capable one that is up.
std::optional<Interface> findInterface(const Opt<Text> &name, const Opt<U32> &index)
{
    // A failure to list the interfaces looks to the caller like no match, which start reports as a
    // retryable networkChanged error.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<Interface> chosen;
    std::optional<Interface> loopback;
    for (ifaddrs *it = list; it; it = it->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read. An interface with several IPv4 addresses appears once per address, and the
        // first that matches wins.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP))
            continue;
        Interface candidate;
        candidate.name = it->ifa_name;
        candidate.index = if_nametoindex(it->ifa_name);
        // sin_addr holds the address in network byte order, while address_v4 takes the integer in
        // host order.
        candidate.address = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in *>(it->ifa_addr)->sin_addr.s_addr));
        if (name || index) {
            // A name takes precedence: when both are given, the index is not consulted, even if no
            // interface has that name.
            if ((name && *name == candidate.name) || (!name && index && *index == candidate.index)) {
                chosen = candidate;
                // Leaves the loop rather than the function, so that the list is still freed below.
                break;
            }
            continue;
        }
        // Loopback is only remembered here; it is used when no other interface qualifies.
        if (it->ifa_flags & IFF_LOOPBACK) {
            if (!loopback)
                loopback = candidate;
            continue;
        }
        if ((it->ifa_flags & IFF_MULTICAST) && !chosen)
            chosen = candidate;
    }
    freeifaddrs(list);
    // The fallback to loopback applies to the automatic choice alone. A requested interface that
    // is missing yields nothing, so that the caller gets an error instead of a different network.
    if (!chosen && !name && !index)
        chosen = loopback;
    return chosen;
}



// An incoming connection turned away after its handshake.
struct ConnectionRefused : std::runtime_error {
    ConnectionRefused() : std::runtime_error("connection refused") {}
};

} // namespace

// The state that the public calls, the loops and the connection coroutines share. Coroutines reach
// it through a shared pointer to the engine, and since it may change whenever they suspend, they
// check it again where it matters.
struct PresenceEngine::Impl {
    SinkSet peerSinks;
    SinkSet offerSinks;
    SinkSet quickTextSinks;
    // Handle through which the platform is asked for the identity key and for signatures. dispose
    // clears it, so code that resumes later tests it before use.
    Opt<Callback> callback;
    // Released to the application once neither this engine nor a transfer it started uses it.
    std::shared_ptr<CallbackLease> callbackLease;
    // Turns true after the first beacon is signed, not when start is called. Until then
    // sendQuickText and sendOffer answer notReady, and setBrowsing merely records the wish.
    bool started = false;
    // What the caller last asked for, while browsing says what is running. They differ when
    // browsing is requested before start has finished, which then catches up.
    bool browsingRequested = false;
    bool browsing = false;
    bool receiveEnabled = false;
    // Goes from false to true once, in dispose, and is not set back. Coroutines woken by the
    // closing sockets and timers use it to stop.
    bool disposed = false;

    std::string displayName;
    PeerPlatformDto platform = PeerPlatformDto::linux;
    // What the beacon is meant to say. refreshAvailability changes it before the new beacon is
    // signed, so it can be ahead of signedBeacon for a moment.
    PeerAvailabilityDto availability = PeerAvailabilityDto::ready;
    Bytes identityKey;
    // Derived from identityKey. onBeacon compares it with the sender to drop this device's own
    // beacons, which come back because multicast loopback is on.
    std::string deviceId;
    // Random for every start, so a restarted device counts as changed in the lists of others even
    // when its name and port are the same.
    Bytes revision;
    Interface iface;
    asio::ip::address_v4 group;
    // The UDP discovery port. The TCP port for connections is chosen by the system and read from
    // the acceptor.
    std::uint16_t port = 0;

    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<udp::socket> beaconOut;
    // Present while browsing. The receive loop remembers the raw pointer and stops when this no
    // longer holds the same socket; expiryTimer is used in the same way.
    std::unique_ptr<udp::socket> beaconIn;
    std::unique_ptr<asio::steady_timer> beaconTimer;
    std::unique_ptr<asio::steady_timer> expiryTimer;
    // The beacon body followed by its 64-byte signature. It is replaced as a whole once a
    // signature is there, so the beacon loop sends either the old beacon or the new one.
    Bytes signedBeacon;
    // Not owned: the sockets live in channels on coroutine frames. Each coroutine takes its
    // pointer out before its channel is destroyed, since dispose closes whatever is in here.
    std::set<tcp::socket *> openSockets;

    // Incoming connections by source address and, once authenticated, by device.
    std::map<std::string, std::size_t> connectionsByAddress;
    // An entry is erased when its count reaches zero, so the map holds just the devices connected
    // now. The sum of its counts equals authenticated.
    std::map<std::string, std::size_t> connectionsByDevice;
    std::size_t authenticated = 0;
    // Connections still in their handshake, oldest first.
    struct Handshake {
        std::string address;
        tcp::socket *socket = nullptr;
    };
    // Points into the Admission objects of running connections; their destructors take the
    // pointers out, so none outlives its target.
    std::deque<Handshake *> handshakes;

    // Makes room for one more handshake: the oldest one of the address with the most of them
    // ends, so that the addresses of an attacker, not the newcomer, pay for a full pool.
    void dropOneHandshake()
    {
        // The deque must not be empty, as the victim is dereferenced without a test. The caller
        // ensures it by calling only when kMaxHandshaking is reached.
        std::map<std::string, std::size_t> perAddress;
        for (const Handshake *h : handshakes)
            ++perAddress[h->address];
        auto victim = handshakes.begin();
        for (auto it = handshakes.begin(); it != handshakes.end(); ++it) {
            // The strict comparison keeps the earliest on a tie. With handshakes from C, A, B, B,
            // A the counts are C 1, A 2, B 2: the first A beats C, B does not beat A, so the first
            // A ends.
            if (perAddress[(*it)->address] > perAddress[(*victim)->address])
                victim = it;
        }
        Handshake *dropped = *victim;
        // Taken out at once, although its coroutine still has to unwind, so the pool has a free
        // place immediately. The later removal by its Admission finds nothing and does no harm.
        handshakes.erase(victim);
        boost::system::error_code ignored;
        // The shutdown makes further reads and writes fail as well, while the cancel wakes an
        // operation that is already waiting. Closing is left to the coroutine that owns the
        // socket.
        dropped->socket->shutdown(tcp::socket::shutdown_both, ignored);
        dropped->socket->cancel(ignored);
        logRefusal("connection", "too many handshakes at once: the oldest of the busiest address ended", dropped->address);
    }

    // The time seen is on the steady clock, so setting the system time neither expires devices nor
    // keeps them.
    struct SeenPeer {
        NearbyPeerDto dto;
        std::chrono::steady_clock::time_point lastSeen;
    };
    std::map<std::string, SeenPeer> peers;
    // The address belongs to the counter: a beacon repeated with the same counter is accepted from
    // this address alone.
    struct LastBeacon {
        std::uint64_t counter = 0;
        std::string address;
    };
    std::map<std::string, LastBeacon> counters; // by device id, see kRememberedCounters
    // The ids in counters, in the order they were first heard. Later beacons do not move an id
    // back, so the one evicted is the one known longest, not the one silent longest.
    std::deque<std::string> counterOrder;
    std::uint64_t beaconCounter = 0; // the last one this device signed
    // The nearby list goes out at most every kPeerListInterval.
    std::unique_ptr<asio::steady_timer> peerListTimer;
    // Starts at the epoch of the clock, so the first change normally goes out without waiting.
    std::chrono::steady_clock::time_point peerListSent;
    // True while peerListTimer is set to send the list; changes made meanwhile need no timer of
    // their own.
    bool peerListDue = false;
    std::deque<std::string> rememberedRequests;

    // An offer received and waiting for the user's answer; its connection waits with it.
    enum class Decision { none, accept, reject, expire };
    struct PendingOffer {
        // Made by the receiver and known only on this side. acceptOffer and rejectOffer name the
        // offer by it, while the transfer id comes from the sender.
        std::string offerId;
        OfferDescription offer;
        NearbyPeerDto peer;
        std::string address; // where the offer came from
        std::uint64_t expiresAtMs = 0;
        // Points to the channel on the frame of serveConnection. It is reset once the wait is
        // over, so a late decision touches no socket.
        SecureChannel *channel = nullptr;
        // When the wait ends with none still here, nobody answered: the sender withdrew or spoke,
        // or the connection ended.
        Decision decision = Decision::none;
        // Filled in together with an accept or reject decision. receiveOffer answers it, so
        // acceptOffer and rejectOffer return before the caller has a result.
        WendPort reply = 0;
        std::string destinationToken;
        CommitProfileDto commitProfile = CommitProfileDto::posixAtomicV1;
        std::shared_ptr<CallbackLease> lease;
        std::shared_ptr<SessionEngine::Activity> activity;

        // Records the answer first and then cancels the read on which receiveOffer is parked, as
        // that coroutine picks its branch from the decision when it wakes. The socket stays open,
        // because the answer still has to travel over it. Callers test for none beforehand, so the
        // first decision stands.
        void decide(Decision d)
        {
            decision = d;
            boost::system::error_code ignored;
            if (channel)
                channel->socket().cancel(ignored);
        }
    };
    // Shared pointers, because receiveOffer and its expiry handler go on using an offer after it
    // has left this list.
    std::vector<std::shared_ptr<PendingOffer>> incoming;

    // The offer this engine is making, until it is answered.
    struct OutgoingOffer {
        // Set while the sending coroutine has its channel, and null before and after.
        SecureChannel *channel = nullptr;
        bool withdrawn = false;
        // The reason given on withdrawal. It replaces the connection error that closing the socket
        // causes in sendOffer.
        TransferApiError error;

        // The first reason wins; later calls change nothing. The socket is closed rather than
        // cancelled since there is nothing more to tell the receiver, which sees the loss of the
        // connection as the withdrawal.
        void withdraw(StableErrorCode code, std::string message, bool retryable)
        {
            if (withdrawn)
                return;
            withdrawn = true;
            error = apiError(code, std::move(message), retryable);
            boost::system::error_code ignored;
            if (channel)
                channel->socket().close(ignored);
        }
    };
    // Compared by pointer before it is reset, so that the end of one offer does not clear another
    // one stored in the meantime.
    std::shared_ptr<OutgoingOffer> outgoing;

    List<NearbyPeerDto> peerList() const
    {
        // The map is ordered by device id, so the list keeps a stable order between updates.
        List<NearbyPeerDto> list;
        for (const auto &[id, seen] : peers)
            list.push_back(seen.dto);
        return list;
    }
};

PresenceEngine::PresenceEngine(std::uint64_t id, std::uint64_t sessionId)
    : _id(id), _sessionId(sessionId), _impl(std::make_unique<Impl>())
{
}

PresenceEngine::~PresenceEngine() = default;

namespace {

// Cuts to at most limit bytes without splitting a character, by stepping back while the byte at
// the cut is a continuation byte (10xxxxxx). For "aé", bytes 61 C3 A9, and a limit of 2, position
// 2 holds A9, so the cut moves to 1 and leaves "a".
std::string truncateUtf8(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace

// Checks and stores the arguments right away and throws ApiFailure for a bad one; the rest runs in
// a coroutine that answers reply with success or an error. Callers must expect both ways of
// failing, but for one call they get one of them.
void PresenceEngine::start(startPresenceArgs args, WendPort reply)
{
    auto self = shared_from_this();
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    if (impl.started)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "presence already started"));
    if (!Runtime::instance().callback(static_cast<std::intptr_t>(args.callback.handle)))
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "unknown platform call-back"));
    impl.callback = args.callback;
    impl.callbackLease = std::make_shared<CallbackLease>(static_cast<std::intptr_t>(args.callback.handle));
    impl.receiveEnabled = args.receiveEnabled;
    // Reads receiveEnabled, so it has to follow the line that sets it.
    impl.availability = announcedAvailability();
    // A name that is too long is shortened rather than refused.
    impl.displayName = truncateUtf8(args.deviceName, kMaxNameBytes);
    impl.platform = args.platform;
    auto iface = findInterface(args.interfaceName, args.interfaceIndex);
    if (!iface)
        throw ApiFailure(apiError(StableErrorCode::networkChanged, "the network interface is not available", true));
    impl.iface = *iface;
    impl.group = discoveryGroup();
    impl.port = discoveryPort();

    // The captures live in the lambda object, not in the coroutine frame. Passing the lambda
    // itself makes co_spawn keep it until the coroutine ends; calling it here and passing the
    // result would leave the captures dangling.
    asio::co_spawn(
        Runtime::instance().io(),
        [self, reply]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            try {
                const PlatformAnswer key = co_await askPlatform(impl.callback->handle,
                                                                operationOf(PlatformOperationKindDto::identityPublicKey));
                // An answer may carry a result that itself reports an error, and a key of another
                // length is refused as well, since everything after this builds on 32 bytes.
                if (!key.result || key.result->errorCode || key.result->bytes.size() != 32)
                    throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                              key.error.empty() ? "the device identity key is unavailable" : key.error));
                // dispose may have run while the platform was answering, and no socket should be
                // opened after it.
                if (impl.disposed)
                    throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
                impl.identityKey = key.result->bytes;
                impl.deviceId = deviceIdOf(impl.identityKey);
                impl.revision = randomBytes(16);

                // Port 0 lets the system pick a free port. signBeacon reads it from the acceptor,
                // which is why the acceptor is made before the first signature.
                impl.acceptor = std::make_unique<tcp::acceptor>(Runtime::instance().io(),
                                                                tcp::endpoint(impl.iface.address, 0));
                impl.beaconOut = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
                // One hop keeps the beacons on the local network segment.
                impl.beaconOut->set_option(asio::ip::multicast::hops(1));
                // Lets other engines on this host hear the beacons. The engine's own come back too
                // and are dropped in onBeacon.
                impl.beaconOut->set_option(asio::ip::multicast::enable_loopback(true));
                impl.beaconOut->set_option(asio::ip::multicast::outbound_interface(impl.iface.address));
                // Must finish before the loops start, otherwise the first datagram would be sent
                // from an empty signedBeacon.
                co_await self->signBeacon();
                // Set before setBrowsing is called below, which does nothing but note the request
                // while this is false.
                impl.started = true;
                self->runAcceptLoop();
                self->runBeaconLoop();
                if (impl.browsingRequested)
                    self->setBrowsing(true);
                logInfo("设备已开始广播 interface=" + impl.iface.name + " tcpPort="
                        + std::to_string(impl.acceptor->local_endpoint().port()));
                Runtime::instance().replySuccess(reply, Unit{});
            } catch (const ApiFailure &failure) {
                Runtime::instance().replyError(reply, failure.error);
            } catch (const std::exception &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::io, e.what(), true));
            }
        },
        asio::detached);
}

// Signs what the state says when it is called and stores the result once the platform has
// answered; a failure throws and leaves the earlier beacon in use. If the last counter was 5000
// and the clock has been set back to 4000, the new counter is 5001, so receivers still take it as
// fresher.
asio::awaitable<void> PresenceEngine::signBeacon()
{
    auto &impl = *_impl;
    const std::uint16_t tcpPort = impl.acceptor ? impl.acceptor->local_endpoint().port() : 0;
    // Milliseconds of the wall clock, and always more than the last one: fresher across starts too.
    impl.beaconCounter = std::max(impl.beaconCounter + 1, nowMs());
    const Bytes body = beaconBody(impl.displayName, impl.platform, impl.availability, impl.identityKey, tcpPort,
                                  impl.revision, impl.beaconCounter);
    // The coroutine suspends here, and availability may change before the signature arrives.
    // refreshAvailability therefore compares it afterwards and signs again if needed.
    const PlatformAnswer signature = co_await askPlatform(
        impl.callback->handle, operationOf(PlatformOperationKindDto::identitySign, beaconSignatureInput(body)));
    if (!signature.result || signature.result->errorCode || signature.result->bytes.size() != 64)
        throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                  signature.error.empty() ? "the device identity cannot sign" : signature.error));
    Bytes beacon = body;
    beacon.insert(beacon.end(), signature.result->bytes.begin(), signature.result->bytes.end());
    impl.signedBeacon = std::move(beacon);
}

// Sends the current signedBeacon every second until disposed. Repeats carry the same counter,
// which receivers accept from an unchanged address, so no signature is needed per datagram.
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
                // The error is dropped on purpose of the loop: a send that fails while the network
                // is away is simply tried again a second later.
                impl.beaconOut->send_to(asio::buffer(impl.signedBeacon), target, 0, ec);
                impl.beaconTimer->expires_after(kBeaconInterval);
                // The result is not looked at: when dispose cancels the timer, the wait returns
                // early and the loop condition ends the loop.
                co_await impl.beaconTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::detached);
}

// Starts or stops listening for beacons. Stopping drops the socket, the timer and the listed
// devices; starting opens a new socket and two loops, one receiving and one expiring devices.
void PresenceEngine::setBrowsing(bool browsing)
{
    auto &impl = *_impl;
    // Stored before the early return, so that a request made during start is not lost.
    impl.browsingRequested = browsing;
    if (!impl.started || impl.disposed || browsing == impl.browsing)
        return;
    impl.browsing = browsing;
    if (!browsing) {
        boost::system::error_code ec;
        // Closing wakes the receive loop with an error. That loop does not touch the socket again
        // after waking, so it may be destroyed just below.
        if (impl.beaconIn)
            impl.beaconIn->close(ec);
        if (impl.expiryTimer)
            impl.expiryTimer->cancel();
        impl.beaconIn.reset();
        if (!impl.peers.empty()) {
            impl.peers.clear();
            // Goes out directly instead of through publishPeers, so watchers see the list empty at
            // once, whatever was sent shortly before.
            impl.peerSinks.publish(impl.peerList());
        }
        return;
    }
    auto socket = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
    // Must come before bind. It lets several processes on one host listen on the shared discovery
    // port.
    socket->set_option(udp::socket::reuse_address(true));
    // Multicast datagrams are addressed to the group, so the socket listens on any address; the
    // join below selects the interface.
    socket->bind(udp::endpoint(asio::ip::address_v4::any(), impl.port));
    socket->set_option(asio::ip::multicast::join_group(impl.group, impl.iface.address));
    impl.beaconIn = std::move(socket);
    impl.expiryTimer = std::make_unique<asio::steady_timer>(Runtime::instance().io());
    auto self = shared_from_this();
    // Serves as the identity of this loop's socket: if browsing is switched off and on again, the
    // old loop sees a different pointer and ends.
    udp::socket *in = impl.beaconIn.get();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, in]() -> asio::awaitable<void> {
            // One byte more than a beacon may have, so that a datagram that is too long arrives
            // with a size above kMaxBeacon instead of being cut to a size that fits.
            std::vector<std::uint8_t> buffer(kMaxBeacon + 1);
            for (;;) {
                udp::endpoint from;
                boost::system::error_code ec;
                const std::size_t n =
                    co_await in->async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
                // The error is tested first; the pointer comparison covers a datagram that was
                // already received when the socket was replaced.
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
                // Like the receive loop, it compares the pointer without using it, as the timer
                // may be gone by now.
                if (ec || self->_impl->expiryTimer.get() != timer)
                    co_return;
                self->expirePeers();
            }
        },
        asio::detached);
}

// Takes in one datagram: parse, drop our own, check freshness, check room, and then record. The
// counter is stored only after the room checks, so a device turned away for lack of room uses no
// place among the remembered counters.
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
    // The host is where the datagram came from, not something the beacon claims.
    peer.endpointHost = address;
    auto it = impl.peers.find(peer.deviceId);
    // A beacon older than the last one of its device is a recording; one as old is the same
    // beacon again, which counts only from where it came first: a device moves to another
    // address only with a fresher beacon.
    const auto known = impl.counters.find(peer.deviceId);
    // With counter 100 known from address A, a beacon with 99 is refused from anywhere, 100 is
    // taken from A and refused from B, and 101 from B moves the device to B.
    if (known != impl.counters.end()
        && (counter < known->second.counter || (counter == known->second.counter && known->second.address != address))) {
        logRefusal("beacon", "not fresher than the device's last one", address);
        return;
    }
    // The limits concern newcomers. A device already listed is updated even when the list is full.
    if (it == impl.peers.end()) {
        const auto fromAddress = std::count_if(impl.peers.begin(), impl.peers.end(),
                                               [&](const auto &entry) { return entry.second.dto.endpointHost == address; });
        if (impl.peers.size() >= kMaxPeers || static_cast<std::size_t>(fromAddress) >= kMaxPeersPerAddress) {
            logRefusal("beacon", "the nearby list has no room for another device", address);
            return;
        }
    }
    if (known == impl.counters.end()) {
        impl.counterOrder.push_back(peer.deviceId);
        // Evicts from the front after the new id went to the back, so the id just added is not the
        // one removed.
        while (impl.counterOrder.size() > kRememberedCounters) {
            impl.counters.erase(impl.counterOrder.front());
            impl.counterOrder.pop_front();
        }
    }
    impl.counters[peer.deviceId] = Impl::LastBeacon{counter, address};
    // The time seen is not part of the comparison: an ordinary repeat keeps the device alive
    // without sending the list again. A name, availability, platform, address, port or revision
    // that differs does send it.
    const bool changed = it == impl.peers.end() || !(it->second.dto.displayName == peer.displayName
                                                    && it->second.dto.availability == peer.availability
                                                    && it->second.dto.platform == peer.platform
                                                    && it->second.dto.endpointHost == peer.endpointHost
                                                    && it->second.dto.endpointPort == peer.endpointPort
                                                    && it->second.dto.revision == peer.revision);
    impl.peers[peer.deviceId] = Impl::SeenPeer{peer, std::chrono::steady_clock::now()};
    if (changed)
        publishPeers();
}

// Sends the list at once if the last one is long enough ago, and otherwise arranges one later
// update. Changes at 0, 100 and 200 ms lead to a list at 0 and one at 250 ms that holds both later
// changes.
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
    // Counted from the last list sent, not from now, so a change waits no longer than the rest of
    // the interval.
    impl.peerListTimer->expires_at(impl.peerListSent + kPeerListInterval);
    // Held weakly so that a pending update does not keep the engine alive.
    std::weak_ptr<PresenceEngine> weak = weak_from_this();
    impl.peerListTimer->async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->_impl->disposed)
            return;
        auto &impl = *self->_impl;
        impl.peerListDue = false;
        impl.peerListSent = std::chrono::steady_clock::now();
        // Builds the list when the timer fires, which is how changes made after it was set are
        // included.
        impl.peerSinks.publish(impl.peerList());
    });
}

// Removes devices whose last beacon is more than kPeerTimeout ago and reports them in one update.
// Their counters are left in place.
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

// Affects offers that arrive from now on: those already waiting stay and can still be accepted.
// The beacon follows through refreshAvailability.
void PresenceEngine::setReceiveEnabled(bool enabled)
{
    if (_impl->disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    _impl->receiveEnabled = enabled;
    refreshAvailability();
}

void PresenceEngine::watchNearbyPeers(WendPort sink)
{
    _impl->peerSinks.add(sink);
    // Gives the new watcher the current list immediately, outside the update interval, because the
    // next change may be long in coming.
    _impl->peerSinks.publishTo(sink, _impl->peerList());
}

void PresenceEngine::watchIncomingOffers(WendPort sink)
{
    _impl->offerSinks.add(sink);
    _impl->offerSinks.publishTo(sink, List<IncomingTransferOfferDto>{});
}

void PresenceEngine::watchIncomingQuickTexts(WendPort sink)
{
    // No first item is sent, as received texts are passed on and not kept.
    _impl->quickTextSinks.add(sink);
}

// Connects and authenticates an outgoing channel, with a time of its own for each phase. Connect
// errors become retryable ApiFailures here, while errors of the handshake pass to the caller,
// which tells a failed authentication from a broken connection.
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
    // From here the ordinary time per operation applies. sendOffer raises it again while it waits
    // for an answer.
    channel.setOperationTimeout(kIdleTimeout);
}

// Gives the handshake a way to sign with the platform's identity key. It reports failure by
// returning empty bytes, not by throwing, and holds the engine weakly so that a stored signer does
// not prolong its life.
HandshakeSigner PresenceEngine::signer()
{
    std::weak_ptr<PresenceEngine> weak = weak_from_this();
    return [weak](Bytes message) -> asio::awaitable<Bytes> {
        auto self = weak.lock();
        // dispose clears the call-back, so it has to be tested before its handle is read.
        if (!self || self->_impl->disposed || !self->_impl->callback)
            co_return Bytes{};
        const PlatformAnswer answer = co_await askPlatform(self->_impl->callback->handle,
                                                           operationOf(PlatformOperationKindDto::identitySign, message));
        if (!answer.result || answer.result->errorCode)
            co_return Bytes{};
        co_return answer.result->bytes;
    };
}

// What this device says about itself in a handshake, in both directions. The port allows peerFor
// to describe a sender whose beacon has not been heard.
PeerHello PresenceEngine::selfHello() const
{
    PeerHello hello;
    hello.identityKey = _impl->identityKey;
    hello.displayName = _impl->displayName;
    hello.platform = static_cast<std::int32_t>(_impl->platform);
    hello.tcpPort = _impl->acceptor ? _impl->acceptor->local_endpoint().port() : 0;
    return hello;
}

// Accepts connections until the engine is disposed or the acceptor closes, and gives each admitted
// one its own serveConnection coroutine, so a slow peer does not hold up the next.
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
                // Tested before the error, so a connection accepted while the engine was being
                // disposed is dropped as well.
                if (impl.disposed)
                    co_return;
                if (ec) {
                    if (ec == asio::error::operation_aborted || !impl.acceptor->is_open())
                        co_return;
                    // Other errors concern a single connection attempt, so the loop goes on.
                    continue;
                }
                const auto remote = socket.remote_endpoint(ec);
                // The peer may already have left between the accept and this call; without an
                // address the connection cannot be counted, so it is dropped.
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

// Runs one incoming connection from handshake to end: it admits the device, answers Quick Texts in
// a loop, and gives the connection to receiveOffer when an offer comes. The socket and the address
// are taken by value because they must live in the coroutine frame, beyond the accept loop's
// iteration.
asio::awaitable<void> PresenceEngine::serveConnection(tcp::socket socket, std::string remote)
{
    auto self = shared_from_this();
    auto &impl = *_impl;
    SecureChannel channel(std::move(socket));
    impl.openSockets.insert(&channel.socket());
    // What this connection holds of the limits, given back however it ends.
    struct Admission {
        Impl &impl;
        std::string address;
        std::string deviceId;
        Impl::Handshake handshake;
        // handshake is built from the member address, which is declared earlier and thus already
        // initialised, not from the parameter, which has been moved from.
        Admission(Impl &i, std::string a, tcp::socket &socket) : impl(i), address(std::move(a)), handshake{address, &socket}
        {
            ++impl.connectionsByAddress[address];
            impl.handshakes.push_back(&handshake);
        }
        // May be called repeatedly: erasing a pointer that is no longer in the deque changes
        // nothing.
        void handshakeEnded() { std::erase(impl.handshakes, &handshake); }
        // Counts the connection as the device's, or refuses it when the device or the
        // authenticated connections have no room.
        bool authenticate(const std::string &id)
        {
            const auto it = impl.connectionsByDevice.find(id);
            const std::size_t ofDevice = it == impl.connectionsByDevice.end() ? 0 : it->second;
            // A refusal returns before anything is counted and leaves deviceId empty, so the
            // destructor gives back just what was taken.
            if (ofDevice >= kMaxConnectionsPerDevice || impl.authenticated >= kMaxAuthenticated
                || (ofDevice > 0 && impl.authenticated >= kMaxAuthenticated - kKeptForNewDevices))
                return false;
            handshakeEnded();
            ++impl.authenticated;
            ++impl.connectionsByDevice[id];
            deviceId = id;
            return true;
        }
        // Runs before the channel is destroyed, as admission is declared after it, so the
        // handshake entry does not outlast its socket. An empty deviceId means the connection was
        // not counted as a device's.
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
    } admission(impl, remote, channel.socket());
    // Declared after the channel, so that its destructor disarms the timer while the socket still
    // exists.
    ProgressDeadline deadline(channel.socket());
    const auto idleTimeout = connectionIdleTimeout();
    bool handshaken = false;
    try {
        // The whole handshake, not each of its reads, has its time.
        deadline.arm(kHandshakeTimeout);
        channel.setOperationTimeout(kHandshakeTimeout);
        const PeerHello peer = co_await channel.acceptHandshake(selfHello(), signer());
        handshaken = true;
        // Also needed when authenticate refuses, as that path returns before its own call. The
        // place in the handshake pool is free from here.
        admission.handshakeEnded();
        if (!admission.authenticate(deviceIdOf(peer.identityKey))) {
            logRefusal("connection", "too many connections of one device", remote);
            throw ConnectionRefused();
        }
        // From now on the deadline measures useful messages, next to the channel's own time for
        // each operation.
        deadline.arm(idleTimeout);
        channel.setOperationTimeout(kIdleTimeout);
        for (;;) {
            Bytes message = co_await channel.receive();
            // The type byte is read below and the rest measured as size minus one, so an empty
            // message must stop here.
            if (message.empty())
                throw WireError("empty message");
            // An offer takes over the connection: after receiveOffer returns, no further message
            // is read and the connection ends.
            if (message[0] == static_cast<std::uint8_t>(MessageType::offer)) {
                co_await self->receiveOffer(channel, peer, remote, message, deadline);
                break;
            }
            WireReader r(message.data() + 1, message.size() - 1);
            if (message[0] != kMessageQuickText)
                throw WireError("unexpected message type");
            Text requestId;
            Text text;
            U64 timeMs = 0;
            read(r, requestId);
            read(r, text);
            read(r, timeMs);
            // The length has to match exactly; leftover bytes end the connection instead of being
            // ignored.
            if (!r.atEnd())
                throw WireError("trailing bytes after a Quick Text");
            // Ends the connection without an acknowledgement, so the sender reports an error. The
            // id is bounded because it is remembered and sent back.
            if (requestId.empty() || requestId.size() > 128 || text.size() > kMaxQuickTextBytes)
                throw WireError("Quick Text refused");
            const bool seen = std::find(impl.rememberedRequests.begin(), impl.rememberedRequests.end(), requestId)
                != impl.rememberedRequests.end();
            // Only a text not seen before is progress; a repeated one is answered, but does not
            // keep the connection.
            if (!seen)
                deadline.arm(idleTimeout);
            // A text that comes twice under one id is published once but acknowledged both times,
            // so a sender that missed the first acknowledgement can still get one.
            if (!seen && !impl.disposed) {
                impl.rememberedRequests.push_back(requestId);
                while (impl.rememberedRequests.size() > kRememberedRequests)
                    impl.rememberedRequests.pop_front();
                IncomingQuickTextDto item;
                item.requestId = requestId;
                // Shows the device as listed nearby if it is, otherwise as it described itself in
                // the handshake.
                item.peer = peerFor(peer, remote);
                item.text = text;
                item.timeMs = timeMs;
                impl.quickTextSinks.publish(item);
            }
            WireWriter ack;
            ack.little(kMessageQuickTextAck);
            write(ack, requestId);
            co_await channel.send(ack.bytes);
        }
    } catch (const ConnectionRefused &) {
        // logged where it was refused
    } catch (const AuthenticationFailed &e) {
        // Before the handshake is done a failure is logged as a handshake refusal, afterwards as a
        // refused frame.
        logRefusal(handshaken ? "frame" : "handshake", e.what(), remote);
    } catch (const WireError &e) {
        logRefusal("frame", e.what(), remote);
    } catch (const ChannelTimedOut &e) {
        logRefusal(handshaken ? "frame" : "handshake", e.what(), remote);
    } catch (const std::exception &) {
        // The deadline ends a connection by cancelling its socket, which surfaces as an ordinary
        // error. The flag separates that from a peer that simply closed, which is not logged.
        if (deadline.expired())
            logRefusal(handshaken ? "connection" : "handshake", "no useful message in time", remote);
        // otherwise the peer closed or the connection broke: it ends
    }
    // Reached after every caught exception as well, and needed while the channel still exists: a
    // pointer left behind would be closed by dispose after the socket is gone.
    impl.openSockets.erase(&channel.socket());
}

// Prefers the entry of the nearby list, with the availability and port of its latest beacon, and
// otherwise builds one from the handshake, as for a device that is not listed.
NearbyPeerDto PresenceEngine::peerFor(const PeerHello &hello, const std::string &remote) const
{
    const std::string deviceId = deviceIdOf(hello.identityKey);
    if (auto it = _impl->peers.find(deviceId); it != _impl->peers.end())
        return it->second.dto;
    NearbyPeerDto peer;
    peer.deviceId = deviceId;
    peer.displayName = hello.displayName;
    peer.publicKey = hello.identityKey;
    // The platform arrives as a plain number from the peer, so it is checked against the enum's
    // range before the cast; anything outside becomes linux.
    peer.platform = hello.platform >= 0 && hello.platform < PeerPlatformDtoCount ? static_cast<PeerPlatformDto>(hello.platform)
                                                                                 : PeerPlatformDto::linux;
    peer.availability = PeerAvailabilityDto::ready;
    peer.endpointHost = remote;
    peer.endpointPort = hello.tcpPort;
    return peer;
}

// Opens a connection for this one text, sends it and waits for the acknowledgement. Bad arguments
// and a wrong state throw before the coroutine starts; later failures go to reply.
void PresenceEngine::sendQuickText(sendQuickTextArgs args, WendPort reply)
{
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    if (!impl.started)
        throw ApiFailure(apiError(StableErrorCode::notReady, "presence is not running"));
    if (args.text.size() > kMaxQuickTextBytes)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "a Quick Text holds at most 32768 UTF-8 bytes"));
    boost::system::error_code ec;
    // Parses a numeric address only; a host name is an error here, not a lookup.
    const auto address = asio::ip::make_address(args.peer.endpointHost, ec);
    if (ec || args.peer.endpointPort == 0)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the peer has no usable endpoint"));
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, args = std::move(args), address, reply]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            try {
                SecureChannel channel{tcp::socket(Runtime::instance().io())};
                impl.openSockets.insert(&channel.socket());
                // Takes the socket out of openSockets on every way out, including exceptions, and
                // before the channel declared above it is destroyed.
                struct Forget {
                    Impl &impl;
                    tcp::socket *socket;
                    ~Forget() { impl.openSockets.erase(socket); }
                } forget{impl, &channel.socket()};
                co_await self->connectTo(channel, tcp::endpoint(address, args.peer.endpointPort), args.peer.deviceId);
                // A fresh id for every call, so sending the same words twice gives two texts at
                // the receiver.
                const std::string requestId = toHex(randomBytes(16).data(), 16);
                WireWriter message;
                message.little(kMessageQuickText);
                write(message, requestId);
                write(message, args.text);
                write(message, U64{nowMs()});
                co_await channel.send(message.bytes);
                const Bytes ack = co_await channel.receive();
                WireReader r(ack.data(), ack.size());
                Text acked;
                // The type is tested first, and the id is read only if it fits. The
                // acknowledgement counts when it repeats the id just sent.
                if (r.little<std::uint8_t>() != kMessageQuickTextAck || (read(r, acked), acked != requestId))
                    throw ApiFailure(apiError(StableErrorCode::protocolMismatch, "the peer did not acknowledge the text"));
                Runtime::instance().replySuccess(reply, Unit{});
            } catch (const ApiFailure &failure) {
                // An ApiFailure keeps its own code. A failed authentication has its own code
                // below, and whatever else goes wrong is reported as a retryable io error.
                Runtime::instance().replyError(reply, failure.error);
            } catch (const AuthenticationFailed &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::authenticationFailed, e.what()));
            } catch (const std::exception &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::io, e.what(), true));
            }
        },
        asio::detached);
}

namespace {

// Both ends build their answer here, so the meaning of the generically named fields is fixed in
// this place: transfer id, cipher, port, hash and the current time.
TransferCapabilityDto capability(const std::string &transferId, std::uint16_t port)
{
    TransferCapabilityDto result;
    result.firstText = transferId;
    result.secondText = "aes-256-gcm";
    result.numberValue = port;
    result.thirdText = "blake3";
    result.timeMs = nowMs();
    return result;
}

// What one sendOffer carries from the call into its coroutine.
struct OfferContext {
    sendOfferArgs args;
    OfferDescription offer;
    asio::ip::address address;
    WendPort reply = 0;
    std::shared_ptr<SnapshotFeed> feed;
    std::shared_ptr<SessionEngine::Activity> activity;
};

} // namespace

// Sends the whole list of waiting offers each time, so watchers replace what they have; an empty
// list tells them that none is left.
void PresenceEngine::publishOffers()
{
    List<IncomingTransferOfferDto> list;
    for (const auto &pending : _impl->incoming) {
        IncomingTransferOfferDto dto;
        dto.offerId = pending->offerId;
        dto.transferId = pending->offer.transferId;
        dto.resumeRequested = pending->offer.resumeRequested;
        dto.peer = pending->peer;
        dto.fileName = pending->offer.fileName;
        dto.sizeBytes = pending->offer.sizeBytes;
        dto.mediaType = pending->offer.mediaType;
        dto.isFolder = pending->offer.isFolder;
        // A single file counts as one; a folder reports the files it holds.
        dto.fileCount = pending->offer.isFolder ? pending->offer.fileCount() : 1;
        dto.directoryCount = static_cast<U32>(pending->offer.directories.size());
        dto.expiresAtMs = pending->expiresAtMs;
        list.push_back(std::move(dto));
    }
    _impl->offerSinks.publish(list);
}

// Joins the parts of an offer, refuses it or parks the connection until it is decided, and turns
// an accepted one into a receiving transfer. The first message must be non-empty and of type
// offer, which serveConnection has checked. Exceptions that leave this method end the connection
// there.
asio::awaitable<void> PresenceEngine::receiveOffer(SecureChannel &channel, const PeerHello &hello, const std::string &remote,
                                                   Bytes &first, ProgressDeadline &deadline)
{
    auto self = shared_from_this();
    auto &impl = *_impl;
    Bytes blob;
    Bytes message = std::move(first);
    for (;;) {
        WireReader r(message.data() + 1, message.size() - 1);
        bool more = false;
        Bytes part;
        read(r, more);
        read(r, part);
        // Later parts must be offer messages too, which is why the type is tested again. The size
        // is tested before the part is appended, so the blob does not grow past kMaxOfferBytes.
        if (message[0] != static_cast<std::uint8_t>(MessageType::offer) || !r.atEnd()
            || blob.size() + part.size() > kMaxOfferBytes) {
            logRefusal("offer", "a part that breaks the format", remote);
            throw WireError("malformed offer");
        }
        blob.insert(blob.end(), part.begin(), part.end());
        if (!more)
            break;
        message = co_await channel.receive();
        if (message.empty())
            throw WireError("empty message");
    }

    OfferDescription offer;
    std::optional<Bytes> refused;
    try {
        // An offer that arrives whole but does not decode is answered with a refusal, so the
        // sender learns why. A broken part, in contrast, ends the connection without an answer.
        offer = decodeOffer(blob);
    } catch (const ProtocolError &e) {
        logRefusal("offer", e.what(), remote);
        refused = refusal(StableErrorCode::protocolMismatch, false, e.what());
    }
    auto &sessions = Engines::instance().sessions;
    auto session = sessions.find(_sessionId);
    if (!refused) {
        // Has to be the first test, because the ones below dereference the session. Refusals that
        // may pass by themselves are marked retryable; a receive switch that is off is not.
        if (impl.disposed || session == sessions.end() || session->second->disposed())
            refused = refusal(StableErrorCode::notReady, true, "the receiver is shutting down");
        else if (!impl.receiveEnabled)
            refused = refusal(StableErrorCode::notReady, false, "the receiver does not accept transfers");
        else if (session->second->busy())
            refused = refusal(StableErrorCode::notReady, true, "the receiver is busy with another transfer");
        else if (const char *why = self->pendingOfferLimit(deviceIdOf(hello.identityKey), remote)) {
            logRefusal("offer", why, remote);
            refused = refusal(StableErrorCode::notReady, true, "the receiver has too many pending offers");
        }
    }
    if (refused) {
        co_await channel.send(*refused);
        co_return;
    }

    auto pending = std::make_shared<Impl::PendingOffer>();
    pending->offerId = toHex(randomBytes(16).data(), 16);
    pending->offer = std::move(offer);
    // Copies the description as it is now, so the offer shown does not change with later beacons.
    pending->peer = peerFor(hello, remote);
    // A sender runs one transfer at a time, and while its offer waits that transfer is this
    // offer: its beacon says busy because of us. The offer's peer is described apart from it.
    pending->peer.availability = PeerAvailabilityDto::ready;
    pending->address = remote;
    const std::uint64_t ttl = offerTtlMs();
    // The wall clock time is for display; the steady timer below, set to the same duration, is
    // what ends the offer.
    pending->expiresAtMs = nowMs() + ttl;
    // Set before the offer becomes visible through publishOffers, so that any decision finds a
    // read to cancel.
    pending->channel = &channel;
    impl.incoming.push_back(pending);
    publishOffers();
    logInfo("收到传输请求 offerId=" + pending->offerId + " files=" + std::to_string(pending->offer.fileCount()));

    asio::steady_timer expiry(co_await asio::this_coro::executor);
    expiry.expires_after(std::chrono::milliseconds(ttl));
    expiry.async_wait([pending](boost::system::error_code ec) {
        // An answer given just before the expiry fires must stand, so the expiry decides only
        // while nothing else has.
        if (!ec && pending->decision == Impl::Decision::none)
            pending->decide(Impl::Decision::expire);
    });
    // The connection waits for the answer. Anything the sender says meanwhile, or its leaving,
    // withdraws the offer; an answer or the expiry cancels this read.
    deadline.disarm();
    // An offer waits 60 seconds by default, longer than the 30 seconds of an ordinary read, so
    // neither the deadline nor the channel's time may end this one.
    channel.setOperationTimeout({});
    try {
        // Neither the message nor the error matters: whichever way the read ends, the decision
        // field tells what happened.
        co_await channel.receive();
    } catch (const std::exception &) {
    }
    channel.setOperationTimeout(kIdleTimeout);
    expiry.cancel();
    // The channel lives only as long as this connection, while the expiry handler may still hold
    // the offer.
    pending->channel = nullptr;
    // dispose may have emptied the list already. Nothing is erased then, and no list goes to sinks
    // that have ended.
    if (std::erase(impl.incoming, pending) > 0 && !impl.disposed)
        publishOffers();

    switch (pending->decision) {
    // The offer was withdrawn or the connection broke. No call of the application is attached to
    // it, so there is nothing to answer.
    case Impl::Decision::none:
        co_return;
    case Impl::Decision::expire:
        logInfo("传输请求已过期 offerId=" + pending->offerId);
        co_await channel.send(typed(MessageType::expired));
        co_return;
    case Impl::Decision::reject:
        // The rejection holds even if the sender has gone, so a failed send must not keep the
        // reply below from going out.
        try {
            co_await channel.send(typed(MessageType::reject));
        } catch (const std::exception &) {
        }
        Runtime::instance().replySuccess(pending->reply, Unit{});
        co_return;
    case Impl::Decision::accept:
        break;
    }

    // acceptOffer has already begun this activity in the session. Each way out from here must
    // therefore end it or leave that to the worker, or the session would stay busy.
    auto activity = pending->activity;
    // Looked up again because the session may have been removed during the wait, which would leave
    // the earlier iterator invalid.
    session = sessions.find(_sessionId);
    bool sent = false;
    if (!impl.disposed && session != sessions.end()) {
        try {
            WireWriter accept;
            accept.little(static_cast<std::uint8_t>(MessageType::accept));
            write(accept, pending->offer.resumeRequested);
            co_await channel.send(accept.bytes);
            sent = true;
        } catch (const std::exception &) {
        }
    }
    // The user accepted, but the sender could not be told or the engine is stopping: the call gets
    // an error and the session is released.
    if (!sent) {
        Runtime::instance().replyError(pending->reply,
                                       apiError(StableErrorCode::cancelled, "the sender withdrew the transfer offer"));
        if (session != sessions.end())
            session->second->end(activity);
        co_return;
    }
    try {
        TransferWorker::Setup setup;
        setup.direction = TransferWorker::Direction::receive;
        setup.sessionId = _sessionId;
        setup.presenceId = _id;
        // The worker goes on with the keys of this channel, so no second handshake takes place.
        setup.keys = channel.keys();
        setup.offer = pending->offer;
        setup.resume = pending->offer.resumeRequested;
        setup.callback = pending->lease;
        setup.destinationToken = pending->destinationToken;
        setup.commitProfile = pending->commitProfile;
        setup.peerDeviceId = deviceIdOf(hello.identityKey);
        setup.feed = std::make_shared<SnapshotFeed>(_sessionId, setup.offer.sizeBytes, setup.offer.fileCount());
        setup.feed->startTicker();
        setup.feed->stage(TransferStageDto::connecting);
        // Takes the descriptor out of the channel for the worker. It comes after the other steps
        // of the setup, so the channel keeps the socket if one of those throws.
        setup.fd = takeDescriptor(channel.socket());
        auto worker = std::make_shared<TransferWorker>(std::move(setup));
        // Stored before the start, so that whoever holds the activity can reach the worker from
        // its first moment.
        activity->worker = worker;
        // The worker's end handler keeps the activity but not the session, so a running transfer
        // does not prolong the session's life.
        std::weak_ptr<SessionEngine> weakSession = session->second;
        worker->start([weakSession, activity] {
            if (auto s = weakSession.lock())
                s->end(activity);
        });
        // A cancel may have been requested after the accept, when there was no worker to receive
        // it; it is carried out now.
        if (activity->cancelRequested)
            worker->cancel();
        logInfo("开始接收 offerId=" + pending->offerId + " resume=" + (pending->offer.resumeRequested ? "true" : "false"));
        Runtime::instance().replySuccess(pending->reply, capability(pending->offer.transferId, hello.tcpPort));
    } catch (const std::exception &e) {
        Runtime::instance().replyError(pending->reply, apiError(StableErrorCode::internal, e.what()));
        session->second->end(activity);
    }
}

// Returns the reason for a refusal, or null if there is room. The new offer is not in the list
// yet, so with two pending from one device the third is refused.
const char *PresenceEngine::pendingOfferLimit(const std::string &deviceId, const std::string &address) const
{
    const auto &incoming = _impl->incoming;
    const auto ofDevice = std::count_if(incoming.begin(), incoming.end(), [&](const auto &p) { return p->peer.deviceId == deviceId; });
    if (static_cast<std::size_t>(ofDevice) >= kMaxPendingOffersPerDevice)
        return "too many pending offers of one device";
    if (_impl->peers.count(deviceId))
        return nullptr; // listed nearby: only its own offers count
    // Offers of devices listed nearby are left out, so they do not use up the share that unlisted
    // devices at the same address have.
    const auto ofAddress = std::count_if(incoming.begin(), incoming.end(), [&](const auto &p) {
        return p->address == address && !_impl->peers.count(p->peer.deviceId);
    });
    if (static_cast<std::size_t>(ofAddress) >= kMaxPendingOffersPerAddress)
        return "too many pending offers from one address";
    const auto unlisted = std::count_if(incoming.begin(), incoming.end(), [&](const auto &p) { return !_impl->peers.count(p->peer.deviceId); });
    if (static_cast<std::size_t>(unlisted) >= kMaxPendingOffers)
        return "too many pending offers of devices not listed nearby";
    return nullptr;
}

// Checks the offer, marks the session as busy and lets a coroutine connect, send the offer and
// wait for the answer. What can be refused here throws before the session is touched, so a caller
// whose call throws one of these errors has no activity to clean up.
void PresenceEngine::sendOffer(sendOfferArgs args, WendPort reply)
{
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    if (!impl.started)
        throw ApiFailure(apiError(StableErrorCode::notReady, "presence is not running"));
    auto context = std::make_shared<OfferContext>();
    OfferDescription &offer = context->offer;
    // A caller continuing an earlier transfer passes its id; otherwise a new random one is made.
    offer.transferId = args.transferId ? *args.transferId : toHex(randomBytes(16).data(), 16);
    offer.resumeRequested = args.resumeRequested.value_or(false);
    offer.fileName = args.fileName;
    offer.sizeBytes = args.sizeBytes;
    offer.mediaType = args.mediaType;
    offer.isFolder = args.folder.has_value();
    if (args.folder) {
        offer.directories = args.folder->directories;
        for (const auto &file : args.folder->files)
            offer.files.push_back(OfferFile{file.relativePath, file.sizeBytes});
    }
    try {
        checkOffer(offer);
    } catch (const ProtocolError &e) {
        throw ApiFailure(apiError(StableErrorCode::invalidInput, e.what()));
    }
    // From here on the id is in lower case, in the encoded offer as well as in the capability
    // returned.
    offer.transferId = lowerCase(offer.transferId);
    if (args.sourceToken.empty())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the source token is empty"));
    boost::system::error_code ec;
    context->address = asio::ip::make_address(args.peer.endpointHost, ec);
    if (ec || args.peer.endpointPort == 0)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the peer has no usable endpoint"));
    auto session = Engines::instance().session(_sessionId);
    if (session->busy())
        throw ApiFailure(apiError(StableErrorCode::notReady, "a transfer is already running on this device", true));

    auto outgoing = std::make_shared<Impl::OutgoingOffer>();
    // The arguments move only now, after their last use here. The reference offer stays valid
    // because it points into the context, not into args.
    context->args = std::move(args);
    context->reply = reply;
    context->activity = std::make_shared<SessionEngine::Activity>();
    context->activity->presenceId = _id;
    std::weak_ptr<Impl::OutgoingOffer> weakOutgoing = outgoing;
    // The activity refers to the offer weakly, so a cancel that comes after the offer is settled
    // finds nothing and does nothing.
    context->activity->cancelOffer = [weakOutgoing] {
        if (auto o = weakOutgoing.lock())
            o->withdraw(StableErrorCode::cancelled, "the sender withdrew the transfer offer", false);
    };
    impl.outgoing = outgoing;
    // Makes the session busy. The failure path at the end of the coroutine ends this activity, or
    // the worker's end handler does after an accept.
    session->begin(context->activity);
    context->feed = std::make_shared<SnapshotFeed>(_sessionId, offer.sizeBytes, offer.fileCount());
    context->feed->startTicker();
    context->feed->stage(TransferStageDto::connecting);

    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, context, outgoing]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            // Set on every path that reaches the code after the try block: an accept returns
            // earlier, an unknown answer throws, and each catch fills it. It is dereferenced there
            // without a test.
            std::optional<TransferApiError> failure;
            TransferStageDto failedStage = TransferStageDto::failed;
            try {
                SecureChannel channel{tcp::socket(Runtime::instance().io())};
                outgoing->channel = &channel;
                impl.openSockets.insert(&channel.socket());
                // Runs when the try block is left, before the channel is destroyed, so neither
                // dispose nor a withdrawal can reach a socket that no longer exists.
                struct Forget {
                    Impl &impl;
                    Impl::OutgoingOffer &outgoing;
                    tcp::socket *socket;
                    ~Forget()
                    {
                        impl.openSockets.erase(socket);
                        outgoing.channel = nullptr;
                    }
                } forget{impl, *outgoing, &channel.socket()};
                const auto &peer = context->args.peer;
                co_await self->connectTo(channel, tcp::endpoint(context->address, peer.endpointPort), peer.deviceId);
                const Bytes blob = encodeOffer(context->offer);
                std::size_t pos = 0;
                // Runs at least once, so even an empty blob is sent as one part. A blob of two and
                // a half times kOfferPart goes out as three parts whose more flags are true, true
                // and false.
                do {
                    const std::size_t n = std::min(kOfferPart, blob.size() - pos);
                    WireWriter part;
                    part.little(static_cast<std::uint8_t>(MessageType::offer));
                    write(part, pos + n < blob.size());
                    write(part, Bytes(blob.begin() + static_cast<std::ptrdiff_t>(pos), blob.begin() + static_cast<std::ptrdiff_t>(pos + n)));
                    co_await channel.send(part.bytes);
                    pos += n;
                } while (pos < blob.size());
                context->feed->stage(TransferStageDto::waiting);

                // The receiver's user has to decide, so this read gets far more time than an
                // ordinary one.
                channel.setOperationTimeout(kAnswerTimeout);
                const Bytes answer = co_await channel.receive();
                if (answer.empty())
                    throw WireError("empty answer");
                WireReader r(answer.data() + 1, answer.size() - 1);
                switch (static_cast<MessageType>(answer[0])) {
                case MessageType::accept: {
                    bool resume = false;
                    read(r, resume);
                    TransferWorker::Setup setup;
                    setup.direction = TransferWorker::Direction::send;
                    setup.sessionId = self->_sessionId;
                    setup.presenceId = self->_id;
                    setup.keys = channel.keys();
                    setup.offer = context->offer;
                    // Resumes only if this side asked for it and the receiver agreed.
                    setup.resume = resume && context->offer.resumeRequested;
                    setup.callback = impl.callbackLease;
                    setup.feed = context->feed;
                    setup.sourceToken = context->args.sourceToken;
                    setup.fd = takeDescriptor(channel.socket());
                    auto worker = std::make_shared<TransferWorker>(std::move(setup));
                    auto activity = context->activity;
                    activity->worker = worker;
                    // From here the worker is what a cancel has to stop; withdrawing the offer
                    // would no longer be the right way.
                    activity->cancelOffer = nullptr;
                    if (impl.outgoing == outgoing)
                        impl.outgoing.reset();
                    std::weak_ptr<SessionEngine> weakSession;
                    if (auto it = Engines::instance().sessions.find(self->_sessionId); it != Engines::instance().sessions.end())
                        weakSession = it->second;
                    worker->start([weakSession, activity] {
                        if (auto s = weakSession.lock())
                            s->end(activity);
                    });
                    // Catches a cancel requested before the worker was there to receive it.
                    if (activity->cancelRequested)
                        worker->cancel();
                    logInfo("传输请求已被接受 transferId=" + context->offer.transferId);
                    Runtime::instance().replySuccess(context->reply, capability(context->offer.transferId, peer.endpointPort));
                    // Leaves before the failure handling below, because the feed and the activity
                    // now belong to the running transfer.
                    co_return;
                }
                case MessageType::reject:
                    failure = apiError(StableErrorCode::cancelled, "the receiver rejected the transfer offer");
                    failedStage = TransferStageDto::cancelled;
                    break;
                case MessageType::expired:
                    failure = apiError(StableErrorCode::cancelled, "the receiver did not answer the transfer offer in time", true);
                    failedStage = TransferStageDto::cancelled;
                    break;
                // The receiver's code, retryable flag and text are passed on to the caller
                // unchanged, read in the order refusal writes them.
                case MessageType::refuse: {
                    TransferApiError refusedError;
                    read(r, refusedError.code);
                    read(r, refusedError.retryable);
                    read(r, refusedError.message);
                    failure = refusedError;
                    break;
                }
                default:
                    throw WireError("unexpected answer to the offer");
                }
            } catch (const ApiFailure &f) {
                failure = f.error;
            } catch (const AuthenticationFailed &e) {
                failure = apiError(StableErrorCode::authenticationFailed, e.what());
            } catch (const WireError &e) {
                failure = apiError(StableErrorCode::protocolMismatch, e.what());
            } catch (const std::exception &e) {
                failure = apiError(StableErrorCode::io, std::string("the connection to the receiver failed: ") + e.what(), true);
            }
            // Withdrawing closes the socket, so the catch blocks have seen a broken connection.
            // The reason recorded at the withdrawal is the true one and replaces it.
            if (outgoing->withdrawn) {
                failure = outgoing->error;
                // A withdrawal by the user ends as cancelled, one caused by dispose, which gives
                // networkChanged, as failed.
                failedStage = failure->code == StableErrorCode::cancelled ? TransferStageDto::cancelled : TransferStageDto::failed;
            }
            if (impl.outgoing == outgoing)
                impl.outgoing.reset();
            failure->tokenConsumed = false;
            // The feed finishes and the activity ends before the error is returned, so a caller
            // that tries again as soon as it gets the reply does not meet its own old offer.
            context->feed->finish(failedStage, TransferFailureDto{failure->code, failure->retryable, failure->message},
                                  failure->message);
            if (auto it = Engines::instance().sessions.find(self->_sessionId); it != Engines::instance().sessions.end())
                it->second->end(context->activity);
            Runtime::instance().replyError(context->reply, *failure);
        },
        asio::detached);
}

// Claims a waiting offer and wakes receiveOffer, which tells the sender, starts the transfer and
// answers reply. If a check throws, the offer stays undecided and can be answered again; the
// lease, taken before the checks, is dropped then.
void PresenceEngine::acceptOffer(acceptOfferArgs args, WendPort reply)
{
    // The call-back handed over with this call belongs to the transfer it starts, if any.
    auto lease = std::make_shared<CallbackLease>(static_cast<std::intptr_t>(args.callback.handle));
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    auto it = std::find_if(impl.incoming.begin(), impl.incoming.end(), [&](const auto &pending) {
        // An answered offer remains in the list until its coroutine has woken, so the decision is
        // tested too; a second answer finds no such offer.
        return pending->offerId == args.offerId && pending->decision == Impl::Decision::none;
    });
    if (it == impl.incoming.end())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "no such offer"));
    if (args.destinationToken.empty())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the destination token is empty"));
    auto session = Engines::instance().session(_sessionId);
    if (session->busy())
        throw ApiFailure(apiError(StableErrorCode::notReady, "a transfer is already running on this device", true));
    auto pending = *it;
    pending->activity = std::make_shared<SessionEngine::Activity>();
    pending->activity->presenceId = _id;
    // The session is busy from this moment, before the sender has heard of the accept, so a second
    // offer cannot be accepted in between.
    session->begin(pending->activity);
    pending->reply = reply;
    pending->destinationToken = args.destinationToken;
    pending->commitProfile = args.commitProfile;
    pending->lease = std::move(lease);
    // Comes last, as it wakes the coroutine that reads the fields filled above.
    pending->decide(Impl::Decision::accept);
}

// The sender is told by receiveOffer once it wakes, and reply is answered there as well. An offer
// that is unknown or already decided throws.
void PresenceEngine::rejectOffer(rejectOfferArgs args, WendPort reply)
{
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    auto it = std::find_if(impl.incoming.begin(), impl.incoming.end(), [&](const auto &pending) {
        return pending->offerId == args.offerId && pending->decision == Impl::Decision::none;
    });
    if (it == impl.incoming.end())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "no such offer"));
    (*it)->reply = reply;
    (*it)->decide(Impl::Decision::reject);
}

void PresenceEngine::cancelOutgoingOffer()
{
    // Empty when no offer is out, and also once the receiver has accepted; a running transfer is
    // not stopped from here.
    if (_impl->outgoing)
        _impl->outgoing->withdraw(StableErrorCode::cancelled, "the sender withdrew the transfer offer", false);
}

// Others may send to this device only when it takes offers and runs no transfer: a device
// whose receive switch is off is announced as busy, as one whose transfer runs.
PeerAvailabilityDto PresenceEngine::announcedAvailability() const
{
    if (!_impl->receiveEnabled)
        return PeerAvailabilityDto::busy;
    auto &sessions = Engines::instance().sessions;
    auto session = sessions.find(_sessionId);
    return session != sessions.end() && session->second->busy() ? PeerAvailabilityDto::busy : PeerAvailabilityDto::ready;
}

// Brings the beacon in line with the receive switch and the session. It does nothing while what is
// already wanted stays the same, so it can be called after any change.
void PresenceEngine::refreshAvailability()
{
    auto &impl = *_impl;
    if (!impl.started || impl.disposed)
        return;
    const auto wanted = announcedAvailability();
    if (wanted == impl.availability)
        return;
    impl.availability = wanted;
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            try {
                // Sign again until the beacon says what the engine says now.
                for (;;) {
                    // Tested in every round, because dispose may clear the call-back during a
                    // signature and signBeacon uses it.
                    if (impl.disposed || !impl.callback)
                        co_return;
                    // Remembers what this signature will say. If busy is being signed and the
                    // state returns to ready meanwhile, the two differ and another round signs
                    // ready.
                    const auto signedAvailability = impl.availability;
                    co_await self->signBeacon();
                    if (impl.availability == signedAvailability)
                        break;
                }
                if (!impl.disposed && impl.beaconOut) {
                    boost::system::error_code ec;
                    // Sent at once instead of waiting up to a second for the beacon loop, which
                    // repeats it from then on.
                    impl.beaconOut->send_to(asio::buffer(impl.signedBeacon), udp::endpoint(impl.group, impl.port), 0, ec);
                }
            } catch (const std::exception &e) {
                // The failure is only logged; the beacon loop goes on sending the last beacon that
                // was signed.
                logInfo(std::string("更新广播状态失败 error=") + e.what());
            }
        },
        asio::detached);
}

// Stops everything this engine runs; a second call does nothing. The flag is set first, because
// the coroutines woken by the steps below look at it when they resume.
void PresenceEngine::dispose()
{
    auto &impl = *_impl;
    if (impl.disposed)
        return;
    impl.disposed = true;
    // Done before the sockets are closed in general, so the offer ends with this reason rather
    // than as a broken connection.
    if (impl.outgoing)
        impl.outgoing->withdraw(StableErrorCode::networkChanged, "this device stopped its presence", true);
    auto &sessions = Engines::instance().sessions;
    if (auto session = sessions.find(_sessionId); session != sessions.end()) {
        const auto &activity = session->second->activity();
        // The session may be running an activity of another presence engine, so the link is cut
        // only when the ids agree and a worker exists.
        if (activity && activity->presenceId == _id && activity->worker)
            activity->worker->abortLink();
    }
    boost::system::error_code ec;
    if (impl.acceptor)
        impl.acceptor->close(ec);
    if (impl.beaconIn)
        impl.beaconIn->close(ec);
    if (impl.beaconOut)
        impl.beaconOut->close(ec);
    if (impl.beaconTimer)
        impl.beaconTimer->cancel();
    if (impl.expiryTimer)
        impl.expiryTimer->cancel();
    if (impl.peerListTimer)
        impl.peerListTimer->cancel();
    // Wakes the remaining connections, parked offers included. Asio does not run their completions
    // inside close, so the set is not changed while it is walked.
    for (tcp::socket *socket : impl.openSockets)
        socket->close(ec);
    // Emptied before the sinks end; receiveOffer then finds its offer missing and publishes
    // nothing.
    impl.incoming.clear();
    impl.peerSinks.endAll();
    impl.offerSinks.endAll();
    impl.quickTextSinks.endAll();
    // Gives up the engine's share only. A transfer started by sendOffer holds its own copy and
    // keeps the call-back until it is done.
    impl.callbackLease.reset();
    impl.callback.reset();
}

} // namespace wend
