#pragma once

// One presence engine: announces this device, discovers others, carries offers and Quick Texts.
// Every member runs on the engine's thread.
#include "engines.h"
#include "secure_channel.h"

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace wend {

class ProgressDeadline;

class PresenceEngine : public std::enable_shared_from_this<PresenceEngine> {
public:
    PresenceEngine(std::uint64_t id, std::uint64_t sessionId);
    ~PresenceEngine();

    std::uint64_t id() const { return _id; }
    std::uint64_t sessionId() const { return _sessionId; }

    void start(startPresenceArgs args, WendPort reply);
    void setBrowsing(bool browsing);
    void setReceiveEnabled(bool enabled);
    void watchNearbyPeers(WendPort sink);
    void watchIncomingOffers(WendPort sink);
    void watchIncomingQuickTexts(WendPort sink);
    void sendQuickText(sendQuickTextArgs args, WendPort reply);
    void sendOffer(sendOfferArgs args, WendPort reply);
    void acceptOffer(acceptOfferArgs args, WendPort reply);
    void rejectOffer(rejectOfferArgs args, WendPort reply);
    void cancelOutgoingOffer();
    // Announces busy while this engine's session runs a transfer or the receive switch is off,
    // ready otherwise.
    void refreshAvailability();
    // Stops announcing and discovering, ends every stream and releases the call-back.
    void dispose();

private:
    struct Impl;
    PeerAvailabilityDto announcedAvailability() const;
    boost::asio::awaitable<void> signBeacon();
    void runBeaconLoop();
    void runAcceptLoop();
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, std::string remote);
    boost::asio::awaitable<void> receiveOffer(SecureChannel &channel, const PeerHello &hello, const std::string &remote,
                                              Bytes &first, ProgressDeadline &deadline);
    // Why one more pending offer of this device from this address is refused; null when it is not.
    const char *pendingOfferLimit(const std::string &deviceId, const std::string &address) const;
    void publishOffers();
    // Sends the nearby list now, or with the next update when one went out a moment ago.
    void publishPeers();
    void onBeacon(const std::uint8_t *data, std::size_t size, const boost::asio::ip::address &from);
    void expirePeers();
    // Connects to a peer and completes the handshake; the peer's key must be the device's.
    boost::asio::awaitable<void> connectTo(SecureChannel &channel, const boost::asio::ip::tcp::endpoint &endpoint,
                                           const std::string &deviceId);
    HandshakeSigner signer();
    PeerHello selfHello() const;
    NearbyPeerDto peerFor(const PeerHello &hello, const std::string &remote) const;

    std::uint64_t _id;
    std::uint64_t _sessionId;
    std::unique_ptr<Impl> _impl;
};

} // namespace wend
