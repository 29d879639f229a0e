#include "presence_engine.h"

#include "identity.h"
#include "secure_channel.h"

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
#include <deque>
#include <set>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr char kBeaconMagic[4] = {'W', 'N', 'D', 'B'};
constexpr std::uint8_t kBeaconVersion = 1;
constexpr char kBeaconPrefix[] = "wendro-lan presence beacon v1";
constexpr std::size_t kMaxBeacon = 1024;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxQuickTextBytes = 32768;
constexpr std::size_t kMaxInboundConnections = 16;
constexpr std::size_t kRememberedRequests = 256;
constexpr auto kBeaconInterval = 1s;
constexpr auto kPeerTimeout = 4s;
constexpr auto kHandshakeDeadline = 10s;
constexpr auto kIdleDeadline = 30s;
constexpr auto kConnectDeadline = 5s;

constexpr std::uint8_t kMessageQuickText = 1;
constexpr std::uint8_t kMessageQuickTextAck = 2;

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

std::uint64_t nowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Interface {
    std::string name;
    unsigned index = 0;
    asio::ip::address_v4 address;
};

// The IPv4 interface named by name or index, or the first multicast-capable one that is up.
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

void logLine(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

struct AskPlatform {
    std::intptr_t callback;
    std::shared_ptr<const PlatformOperationDto> operation;

    template<typename Handler>
    void operator()(Handler handler) const
    {
        auto shared = std::make_shared<Handler>(std::move(handler));
        Runtime::instance().requestPlatformOperation(callback, *operation,
                                                     [shared](PlatformAnswer answer) { (*shared)(std::move(answer)); });
    }
};

// Completes with the application's answer to one platform operation. (The operation is held by
// a shared pointer: g++ 12 destroys a by-value record parameter of this coroutine twice.)
asio::awaitable<PlatformAnswer> askPlatform(std::intptr_t callback, std::shared_ptr<const PlatformOperationDto> operation)
{
    PlatformAnswer answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(PlatformAnswer)>(
        AskPlatform{callback, std::move(operation)}, asio::use_awaitable);
    co_return answer;
}

std::shared_ptr<const PlatformOperationDto> operationOf(PlatformOperationKindDto kind, Bytes bytes = {})
{
    auto op = std::make_shared<PlatformOperationDto>();
    op->kind = kind;
    op->bytes = std::move(bytes);
    return op;
}

// Closes the socket when the deadline passes first.
class Deadline {
public:
    template<typename Socket>
    Deadline(Socket &socket, std::chrono::steady_clock::duration after)
        : _timer(std::make_shared<asio::steady_timer>(socket.get_executor()))
    {
        _timer->expires_after(after);
        _timer->async_wait([&socket, timer = _timer](boost::system::error_code ec) {
            if (!ec) {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        });
    }
    ~Deadline() { _timer->cancel(); }

private:
    std::shared_ptr<asio::steady_timer> _timer;
};

} // namespace

struct PresenceEngine::Impl {
    SinkSet peerSinks;
    SinkSet offerSinks;
    SinkSet quickTextSinks;
    Opt<Callback> callback;
    bool started = false;
    bool browsingRequested = false;
    bool browsing = false;
    bool receiveEnabled = false;
    bool disposed = false;

    std::string displayName;
    PeerPlatformDto platform = PeerPlatformDto::linux;
    PeerAvailabilityDto availability = PeerAvailabilityDto::ready;
    Bytes identityKey;
    std::string deviceId;
    Bytes revision;
    Interface iface;
    asio::ip::address_v4 group;
    std::uint16_t port = 0;

    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<udp::socket> beaconOut;
    std::unique_ptr<udp::socket> beaconIn;
    std::unique_ptr<asio::steady_timer> beaconTimer;
    std::unique_ptr<asio::steady_timer> expiryTimer;
    Bytes signedBeacon;
    std::size_t inbound = 0;
    std::set<tcp::socket *> openSockets;

    struct SeenPeer {
        NearbyPeerDto dto;
        std::chrono::steady_clock::time_point lastSeen;
    };
    std::map<std::string, SeenPeer> peers;
    std::deque<std::string> rememberedRequests;

    List<NearbyPeerDto> peerList() const
    {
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

Bytes beaconBody(const PresenceEngine &, const std::string &name, PeerPlatformDto platform, PeerAvailabilityDto availability,
                 const Bytes &key, std::uint16_t tcpPort, const Bytes &revision)
{
    WireWriter w;
    w.raw(kBeaconMagic, 4);
    w.little(kBeaconVersion);
    write(w, key);
    write(w, name);
    write(w, platform);
    write(w, availability);
    write(w, tcpPort);
    write(w, revision);
    return std::move(w.bytes);
}

Bytes beaconSignatureInput(const Bytes &body)
{
    Bytes out(kBeaconPrefix, kBeaconPrefix + sizeof(kBeaconPrefix));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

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
    impl.displayName = truncateUtf8(args.deviceName, kMaxNameBytes);
    impl.platform = args.platform;
    impl.receiveEnabled = args.receiveEnabled;
    auto iface = findInterface(args.interfaceName, args.interfaceIndex);
    if (!iface)
        throw ApiFailure(apiError(StableErrorCode::networkChanged, "the network interface is not available", true));
    impl.iface = *iface;
    impl.group = discoveryGroup();
    impl.port = discoveryPort();

    asio::co_spawn(
        Runtime::instance().io(),
        [self, reply]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            try {
                const PlatformAnswer key = co_await askPlatform(impl.callback->handle,
                                                                operationOf(PlatformOperationKindDto::identityPublicKey));
                if (!key.result || key.result->errorCode || key.result->bytes.size() != 32)
                    throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                              key.error.empty() ? "the device identity key is unavailable" : key.error));
                if (impl.disposed)
                    throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
                impl.identityKey = key.result->bytes;
                impl.deviceId = deviceIdOf(impl.identityKey);
                impl.revision = randomBytes(16);

                impl.acceptor = std::make_unique<tcp::acceptor>(Runtime::instance().io(),
                                                                tcp::endpoint(impl.iface.address, 0));
                impl.beaconOut = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
                impl.beaconOut->set_option(asio::ip::multicast::hops(1));
                impl.beaconOut->set_option(asio::ip::multicast::enable_loopback(true));
                impl.beaconOut->set_option(asio::ip::multicast::outbound_interface(impl.iface.address));
                co_await self->signBeacon();
                impl.started = true;
                self->runAcceptLoop();
                self->runBeaconLoop();
                if (impl.browsingRequested)
                    self->setBrowsing(true);
                logLine("[Engine] 设备已开始广播 interface=" + impl.iface.name + " tcpPort="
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

asio::awaitable<void> PresenceEngine::signBeacon()
{
    auto &impl = *_impl;
    const std::uint16_t tcpPort = impl.acceptor ? impl.acceptor->local_endpoint().port() : 0;
    const Bytes body = beaconBody(*this, impl.displayName, impl.platform, impl.availability, impl.identityKey, tcpPort,
                                  impl.revision);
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
    if (!browsing) {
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
        return;
    }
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
    if (size > kMaxBeacon || size < 4 + 1 + 64)
        return;
    try {
        WireReader r(data, size - 64);
        if (std::memcmp(r.take(4), kBeaconMagic, 4) != 0 || r.little<std::uint8_t>() != kBeaconVersion)
            return;
        NearbyPeerDto peer;
        read(r, peer.publicKey);
        read(r, peer.displayName);
        read(r, peer.platform);
        read(r, peer.availability);
        read(r, peer.endpointPort);
        read(r, peer.revision);
        if (!r.atEnd() || peer.publicKey.size() != 32 || peer.displayName.size() > kMaxNameBytes)
            return;
        const Bytes body(data, data + size - 64);
        const Bytes signature(data + size - 64, data + size);
        if (!verifyEd25519(peer.publicKey, beaconSignatureInput(body), signature))
            return; // forged or damaged: the key in the beacon did not sign it
        peer.deviceId = deviceIdOf(peer.publicKey);
        if (peer.deviceId == impl.deviceId)
            return;
        peer.endpointHost = from.to_string();
        auto it = impl.peers.find(peer.deviceId);
        const bool changed = it == impl.peers.end() || !(it->second.dto.displayName == peer.displayName
                                                        && it->second.dto.availability == peer.availability
                                                        && it->second.dto.platform == peer.platform
                                                        && it->second.dto.endpointHost == peer.endpointHost
                                                        && it->second.dto.endpointPort == peer.endpointPort
                                                        && it->second.dto.revision == peer.revision);
        impl.peers[peer.deviceId] = Impl::SeenPeer{peer, std::chrono::steady_clock::now()};
        if (changed)
            impl.peerSinks.publish(impl.peerList());
    } catch (const WireError &) {
        return;
    }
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
        impl.peerSinks.publish(impl.peerList());
}

void PresenceEngine::setReceiveEnabled(bool enabled)
{
    if (_impl->disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    _impl->receiveEnabled = enabled;
}

void PresenceEngine::watchNearbyPeers(WendPort sink)
{
    _impl->peerSinks.add(sink);
    _impl->peerSinks.publishTo(sink, _impl->peerList());
}

void PresenceEngine::watchIncomingOffers(WendPort sink)
{
    _impl->offerSinks.add(sink);
    _impl->offerSinks.publishTo(sink, List<IncomingTransferOfferDto>{});
}

void PresenceEngine::watchIncomingQuickTexts(WendPort sink)
{
    _impl->quickTextSinks.add(sink);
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
                if (impl.inbound >= kMaxInboundConnections) {
                    logLine("[Engine] 拒绝连接：并发连接过多");
                    continue; // the socket closes as it goes out of scope
                }
                asio::co_spawn(Runtime::instance().io(), self->serveConnection(std::move(socket)), asio::detached);
            }
        },
        asio::detached);
}

asio::awaitable<void> PresenceEngine::serveConnection(tcp::socket socket)
{
    auto self = shared_from_this();
    auto &impl = *_impl;
    ++impl.inbound;
    SecureChannel channel(std::move(socket));
    impl.openSockets.insert(&channel.socket());
    std::string remote;
    try {
        remote = channel.socket().remote_endpoint().address().to_string();
        PeerHello peer;
        {
            Deadline deadline(channel.socket(), kHandshakeDeadline);
            peer = co_await channel.acceptHandshake(selfHello(), signer());
        }
        for (;;) {
            Bytes message;
            {
                Deadline idle(channel.socket(), kIdleDeadline);
                message = co_await channel.receive();
            }
            if (message.empty())
                throw WireError("empty message");
            WireReader r(message.data() + 1, message.size() - 1);
            if (message[0] != kMessageQuickText)
                throw WireError("unexpected message type");
            Text requestId;
            Text text;
            U64 timeMs = 0;
            read(r, requestId);
            read(r, text);
            read(r, timeMs);
            if (requestId.empty() || requestId.size() > 128 || text.size() > kMaxQuickTextBytes)
                throw WireError("Quick Text refused");
            const bool seen = std::find(impl.rememberedRequests.begin(), impl.rememberedRequests.end(), requestId)
                != impl.rememberedRequests.end();
            if (!seen && !impl.disposed) {
                impl.rememberedRequests.push_back(requestId);
                while (impl.rememberedRequests.size() > kRememberedRequests)
                    impl.rememberedRequests.pop_front();
                IncomingQuickTextDto item;
                item.requestId = requestId;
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
    } catch (const AuthenticationFailed &e) {
        logLine(std::string("[Engine] 拒绝连接：身份验证失败 remote=") + remote + " reason=" + e.what());
    } catch (const std::exception &) {
        // the peer closed, timed out or broke the protocol: the connection ends
    }
    impl.openSockets.erase(&channel.socket());
    --impl.inbound;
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
                struct Forget {
                    Impl &impl;
                    tcp::socket *socket;
                    ~Forget() { impl.openSockets.erase(socket); }
                } forget{impl, &channel.socket()};
                Deadline deadline(channel.socket(), kConnectDeadline + kHandshakeDeadline);
                boost::system::error_code ec;
                co_await channel.socket().async_connect(tcp::endpoint(address, args.peer.endpointPort),
                                                        asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    throw ApiFailure(apiError(StableErrorCode::io, "cannot reach the peer: " + ec.message(), true));
                co_await channel.connectHandshake(self->selfHello(), args.peer.deviceId, self->signer());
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
                if (r.little<std::uint8_t>() != kMessageQuickTextAck || (read(r, acked), acked != requestId))
                    throw ApiFailure(apiError(StableErrorCode::protocolMismatch, "the peer did not acknowledge the text"));
                Runtime::instance().replySuccess(reply, Unit{});
            } catch (const ApiFailure &failure) {
                Runtime::instance().replyError(reply, failure.error);
            } catch (const AuthenticationFailed &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::authenticationFailed, e.what()));
            } catch (const std::exception &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::io, e.what(), true));
            }
        },
        asio::detached);
}

void PresenceEngine::sendOffer(sendOfferArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::notReady, "transfers are not available yet"));
}

void PresenceEngine::acceptOffer(acceptOfferArgs args, WendPort reply)
{
    // The call-back handed over with this call is not kept.
    Runtime::instance().releaseCallback(static_cast<std::intptr_t>(args.callback.handle));
    Runtime::instance().replyError(reply, apiError(StableErrorCode::invalidInput, "no such offer"));
}

void PresenceEngine::rejectOffer(rejectOfferArgs, WendPort reply)
{
    Runtime::instance().replyError(reply, apiError(StableErrorCode::invalidInput, "no such offer"));
}

void PresenceEngine::cancelOutgoingOffer() {}
void PresenceEngine::cancelTransfer() {}

void PresenceEngine::dispose()
{
    auto &impl = *_impl;
    if (impl.disposed)
        return;
    impl.disposed = true;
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
    for (tcp::socket *socket : impl.openSockets)
        socket->close(ec);
    impl.peerSinks.endAll();
    impl.offerSinks.endAll();
    impl.quickTextSinks.endAll();
    if (impl.callback)
        Runtime::instance().releaseCallback(static_cast<std::intptr_t>(impl.callback->handle));
    impl.callback.reset();
}

} // namespace wend
