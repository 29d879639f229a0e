// The presence engine's life cycle: start (identity, sockets, beacon), the availability it
// announces, and dispose. Discovery, the peer link, Quick Text and the offer exchange have files
// of their own (see presence_impl.h).
#include "presence_impl.h"

#include "identity.h"
#include "platform_ask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace presence;

namespace presence {

std::uint64_t nowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

} // namespace presence

namespace {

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

PresenceEngine::PresenceEngine(std::uint64_t id, std::uint64_t sessionId)
    : _id(id), _sessionId(sessionId), _impl(std::make_unique<Impl>())
{
}

PresenceEngine::~PresenceEngine() = default;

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
    impl.availability = announcedAvailability();
    impl.displayName = truncateUtf8(args.deviceName, kMaxNameBytes);
    impl.platform = args.platform;
    auto iface = findInterface(args.interfaceName, args.interfaceIndex);
    if (!iface)
        throw ApiFailure(apiError(StableErrorCode::networkChanged, "the network interface is not available", true));
    impl.iface = *iface;
    impl.group = discoveryGroup();
    impl.port = discoveryPort();

    asio::co_spawn(
        Runtime::instance().io(),
        [self, reply]() -> asio::awaitable<void> {
            try {
                co_await self->announce();
                Runtime::instance().replySuccess(reply, Unit{});
            } catch (const ApiFailure &failure) {
                Runtime::instance().replyError(reply, failure.error);
            } catch (const std::exception &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::io, e.what(), true));
            }
        },
        asio::detached);
}

// Learns the device's identity, opens the listening and the beacon sockets and starts the loops.
asio::awaitable<void> PresenceEngine::announce()
{
    auto &impl = *_impl;
    const PlatformAnswer key = co_await askPlatform(impl.callback->handle, operationOf(PlatformOperationKindDto::identityPublicKey));
    if (!key.result || key.result->errorCode || key.result->bytes.size() != 32)
        throw ApiFailure(apiError(StableErrorCode::identityUnavailable,
                                  key.error.empty() ? "the device identity key is unavailable" : key.error));
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    impl.identityKey = key.result->bytes;
    impl.deviceId = deviceIdOf(impl.identityKey);
    impl.revision = randomBytes(16);

    impl.acceptor = std::make_unique<tcp::acceptor>(Runtime::instance().io(), tcp::endpoint(impl.iface.address, 0));
    impl.beaconOut = std::make_unique<udp::socket>(Runtime::instance().io(), udp::v4());
    impl.beaconOut->set_option(asio::ip::multicast::hops(1));
    impl.beaconOut->set_option(asio::ip::multicast::enable_loopback(true));
    impl.beaconOut->set_option(asio::ip::multicast::outbound_interface(impl.iface.address));
    co_await signBeacon();
    impl.started = true;
    runAcceptLoop();
    runBeaconLoop();
    if (impl.browsingRequested)
        setBrowsing(true);
    logInfo("设备已开始广播 interface=" + impl.iface.name + " tcpPort=" + std::to_string(impl.acceptor->local_endpoint().port()));
}

void PresenceEngine::setReceiveEnabled(bool enabled)
{
    if (_impl->disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    _impl->receiveEnabled = enabled;
    refreshAvailability();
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
                    if (impl.disposed || !impl.callback)
                        co_return;
                    const auto signedAvailability = impl.availability;
                    co_await self->signBeacon();
                    if (impl.availability == signedAvailability)
                        break;
                }
                if (!impl.disposed && impl.beaconOut) {
                    boost::system::error_code ec;
                    impl.beaconOut->send_to(asio::buffer(impl.signedBeacon), udp::endpoint(impl.group, impl.port), 0, ec);
                }
            } catch (const std::exception &e) {
                logInfo(std::string("更新广播状态失败 error=") + e.what());
            }
        },
        asio::detached);
}

void PresenceEngine::dispose()
{
    auto &impl = *_impl;
    if (impl.disposed)
        return;
    impl.disposed = true;
    if (impl.outgoing)
        impl.outgoing->withdraw(StableErrorCode::networkChanged, "this device stopped its presence", true);
    auto &sessions = Engines::instance().sessions;
    if (auto session = sessions.find(_sessionId); session != sessions.end()) {
        const auto &activity = session->second->activity();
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
    for (tcp::socket *socket : impl.openSockets)
        socket->close(ec);
    impl.incoming.clear();
    impl.peerSinks.endAll();
    impl.offerSinks.endAll();
    impl.quickTextSinks.endAll();
    impl.callbackLease.reset();
    impl.callback.reset();
}

} // namespace wend
