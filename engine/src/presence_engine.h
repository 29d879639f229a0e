#pragma once

// One presence engine: announces this device, discovers others, carries offers and Quick Texts.
// Every member runs on the engine's thread.
#include "engines.h"
#include "secure_channel.h"

#include <utility>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wend {

class ProgressDeadline;
class TransferWorker;
struct OfferDescription;

namespace presence {
// The budget that refuses a Quick Text: its device's own, its source address's (devices not
// known here) or that of all devices not known here together.
enum class QuickTextLimit { device, address, strangers };
} // namespace presence

class PresenceEngine : public std::enable_shared_from_this<PresenceEngine> {
public:
    PresenceEngine(std::uint64_t id, std::uint64_t sessionId);
    ~PresenceEngine();

    std::uint64_t id() const { return _id; }
    std::uint64_t sessionId() const { return _sessionId; }

    void start(startPresenceArgs args, WendPort reply);
    void setBrowsing(bool browsing);
    void setReceiveEnabled(bool enabled);
    // The devices the application trusts (device ids, any case): they come first in a full
    // nearby list and are never forgotten.
    void setTrustedDevices(const std::vector<std::string> &deviceIds);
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
    struct RunBeacon; // a beacon of another start of a device, see Impl::WaitingChallenge
    struct Admission;
    struct PendingOffer;
    struct OutgoingOffer;
    struct OfferContext;

    // Life cycle: presence_engine.cpp.
    boost::asio::awaitable<void> announce();
    PeerAvailabilityDto announcedAvailability() const;

    // Discovery: presence_discovery.cpp.
    boost::asio::awaitable<void> signBeacon();
    boost::asio::awaitable<std::pair<std::uint64_t, Bytes>> signNextBeacon();
    void runBeaconLoop();
    void startListening();
    void stopListening();
    void onBeacon(const std::uint8_t *data, std::size_t size, const boost::asio::ip::address &from);
    // Signs the beacon anew unless a signature is on its way already.
    void resignBeacon();
    // otherRun: a beacon of another start of the device than its last one that counted, and
    // older than its newest: a recording of an earlier start, or a device started again with its
    // clock set back. Only the device's answer to a challenge can tell which.
    enum class Freshness { fresh, again, heardBefore, stale, otherRun };
    // How a beacon of `deviceId` with `revision` and `counter` from `address` compares with the
    // device's last one.
    Freshness freshnessOf(const std::string &deviceId, const Bytes &revision, std::uint64_t counter,
                          const std::string &address) const;
    // Whether a device not listed gets a place in the list, and whom it takes it from.
    struct Place {
        bool granted = false;
        std::optional<std::string> displaced;
    };
    Place placeFor(const std::string &deviceId, const std::string &address) const;
    // Whether a beacon's counter was signed a moment ago by this device's clock.
    static bool signedJustNow(std::uint64_t counter);
    // Challenges a device first heard from `address` with a beacon signed a while ago, or heard
    // with a beacon of another start (`otherRun`): it is named in a challenge to the discovery
    // group, and once it has answered, its next beacon lists it (presence_challenge.cpp).
    void challenge(const NearbyPeerDto &peer, const std::string &address, bool otherRun = false, std::uint64_t counter = 0);
    void sendChallengeRound();
    void scheduleChallengeRound(std::chrono::steady_clock::duration after);
    void onChallenge(const std::uint8_t *data, std::size_t size, const std::string &address);
    void onChallengeAnswer(const std::uint8_t *data, std::size_t size, const std::string &address);
    void answerChallenges();
    // The fallback for a device that never answered: a connection to the endpoint it announces,
    // whose handshake proves its key there, within the bounds of kChallengeConnectionsPerMinute.
    void challengeByConnection(const std::string &deviceId, const std::string &address, std::uint16_t port);
    // The same for a device heard with beacons of other starts than its last one that counted:
    // they are tried one after the other, and the first whose port the device answers on (its
    // handshake announcing that port) is its start now, fresh from that beacon on.
    void challengeRunsByConnection(const std::string &deviceId, std::vector<RunBeacon> beacons);
    // Whether a challenge by connection to address:port is within its bounds; if so, it is
    // counted and the address is being challenged until endChallengeConnection.
    bool takeChallengeConnection(const std::string &address, std::uint16_t port);
    void endChallengeConnection(const std::string &address, std::uint16_t port, bool proven, const char *why);
    // The hello of `deviceId` at `endpoint`, its key proven by the handshake; nothing when it
    // does not prove itself there in time.
    boost::asio::awaitable<std::optional<PeerHello>> helloProvenAt(boost::asio::ip::tcp::endpoint endpoint, std::string deviceId);
    // Takes devices off the list, and forgets the devices that left beyond kRememberedDevices.
    void unlist(const std::string &deviceId);
    void forgetBeyondLimit();
    // Sends the nearby list now, or with the next update when one went out a moment ago.
    void publishPeers();
    void expirePeers();

    // The peer link: presence_link.cpp.
    // Connects to a peer and completes the handshake; the peer's key must be the device's.
    // References: the caller holds `channel` and the others and awaits this at once.
    boost::asio::awaitable<void> connectTo(SecureChannel &channel, const boost::asio::ip::tcp::endpoint &endpoint,
                                           const std::string &deviceId);
    HandshakeSigner signer();
    PeerHello selfHello() const;
    NearbyPeerDto peerFor(const PeerHello &hello, const std::string &remote) const;
    void runAcceptLoop();
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, std::string remote);
    // References: objects of serveConnection's frame, which awaits this (through admitPeer) at once.
    boost::asio::awaitable<void> turnAway(SecureChannel &channel, ProgressDeadline &deadline, const char *why);
    // References: objects of serveConnection's frame, which awaits this at once.
    boost::asio::awaitable<PeerHello> admitPeer(SecureChannel &channel, Admission &admission,
                                                ProgressDeadline &deadline, const std::string &remote);
    // References: objects of serveConnection's frame, which awaits this at once.
    boost::asio::awaitable<void> serveMessages(SecureChannel &channel, const PeerHello &peer, const std::string &remote,
                                               ProgressDeadline &deadline);

    // Quick Text: presence_quick_text.cpp.
    // References: objects of serveConnection's frame (`message` of serveMessages'), both awaiting this at once.
    boost::asio::awaitable<void> receiveQuickText(SecureChannel &channel, const PeerHello &peer, const std::string &remote,
                                                  const Bytes &message, ProgressDeadline &deadline,
                                                  std::chrono::milliseconds idleTimeout);

    // The offer exchange: presence_offers.cpp.
    // References: objects of serveConnection's frame (`first` of serveMessages'), both awaiting this at once.
    boost::asio::awaitable<void> receiveOffer(SecureChannel &channel, const PeerHello &hello, const std::string &remote,
                                              Bytes &first, ProgressDeadline &deadline);
    std::optional<Bytes> offerRefusal() const;
    // References: objects of serveConnection's frame, which awaits this (through receiveOffer) at once.
    boost::asio::awaitable<void> waitForDecision(SecureChannel &channel, std::shared_ptr<PendingOffer> pending,
                                                 std::chrono::milliseconds ttl, ProgressDeadline &deadline);
    // `channel`: serveConnection's, whose frame awaits this (through receiveOffer) at once.
    boost::asio::awaitable<bool> answerDecision(SecureChannel &channel, std::shared_ptr<PendingOffer> pending);
    void startReceiving(SecureChannel &channel, const PeerHello &hello, PendingOffer &pending);
    // Why one more pending offer of this device from this address is refused; null when it is not.
    // Offers whose description still arrives count.
    const char *pendingOfferLimit(const std::string &deviceId, const std::string &address) const;
    // Takes a new Quick Text of `deviceId` from `address` from its budgets; the budget used up,
    // if it may not.
    std::optional<presence::QuickTextLimit> takeQuickTextBudget(const std::string &deviceId, const std::string &address);
    void publishOffers();
    boost::asio::awaitable<void> makeOffer(std::shared_ptr<OfferContext> context,
                                           std::shared_ptr<OutgoingOffer> outgoing);
    void startSending(SecureChannel &channel, OfferContext &context, const std::shared_ptr<OutgoingOffer> &outgoing,
                      bool resume, std::uint8_t peerVersion);
    void startWorker(const std::shared_ptr<TransferWorker> &worker, const std::shared_ptr<SessionEngine::Activity> &activity,
                     const std::shared_ptr<SessionEngine> &session);

    std::uint64_t _id;
    std::uint64_t _sessionId;
    std::unique_ptr<Impl> _impl;
};

} // namespace wend
