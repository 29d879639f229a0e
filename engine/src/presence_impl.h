#pragma once

// What the parts of a presence engine share: its state, the limits and times of its connections
// and a few helpers. The parts are discovery (presence_discovery.cpp), the peer link that every
// connection starts with (presence_link.cpp), Quick Text (presence_quick_text.cpp), the offer
// exchange (presence_offers.cpp) and the engine's life cycle (presence_engine.cpp). Everything
// runs on the engine's thread.
#include "presence_engine.h"

#include "beacon.h"
#include "engine_log.h"
#include "secure_channel.h"
#include "transfer_protocol.h"
#include "transfer_worker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

namespace wend {

namespace presence {

using namespace std::chrono_literals;

inline constexpr std::size_t kMaxQuickTextBytes = 32768;
// The latest sender time a Quick Text may carry: the application's dates end there.
inline constexpr std::uint64_t kMaxQuickTextTimeMs = 8'640'000'000'000'000ULL;
// New Quick Texts one device may deliver: a burst of a few, then one every interval; others are
// refused until the budget has grown again. Budgets of this many devices are remembered.
inline constexpr double kQuickTextBurst = 5;
inline constexpr auto kQuickTextInterval = 500ms;
inline constexpr std::size_t kRememberedQuickTextBudgets = 256;
// Quick Text of devices not known here is bounded twice more, since every new key brings a budget
// of its own: per source address as per device, and all of them together to a burst of 10, then
// one every 250 ms (four a second). A device listed nearby from the connection's address is held
// to its own budget only (the nearby list bounds how many there are), so that throwaway keys
// cannot use up the texts of a device that is really there. Every text taken is shown: the
// budgets are decided before the acknowledgement, and a refusal names the one used up.
inline constexpr double kStrangerQuickTextBurst = 10;
inline constexpr auto kStrangerQuickTextInterval = 250ms;
// Incoming connections: every source address has a share, connections still in their handshake
// and authenticated ones are counted apart, and the last authenticated places are kept for
// devices that hold no connection yet, so that one device or one address cannot take them all.
// When every place is taken, a device known here or one that holds no connection yet ends the
// connection of a device not known here that went longest without a useful step.
inline constexpr std::size_t kMaxConnectionsPerAddress = 4;
inline constexpr std::size_t kMaxHandshaking = 8;
inline constexpr std::size_t kMaxAuthenticated = 16;
inline constexpr std::size_t kMaxConnectionsPerDevice = 2;
inline constexpr std::size_t kKeptForNewDevices = 4;
// Devices known here (see Impl::isKnown), the most recent ones.
inline constexpr std::size_t kRememberedKnownDevices = 256;
inline constexpr std::size_t kProvenDevicesPerAddress = 8;
inline constexpr std::size_t kRememberedRequests = 256;
inline constexpr auto kBeaconInterval = 1s;
inline constexpr std::size_t kBeaconsAhead = 8;
inline constexpr auto kPeerTimeout = 4s;
// The nearby list: at most this many devices, at most this many of them announced from one
// address, and at most a few list updates a second, however many beacons arrive. When the list
// or an address's share is full, a trusted device, then one listed earlier than another, takes
// the place of the device ranked last (see Impl::rankOf).
inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::size_t kMaxPeersPerAddress = 8;
// Of those, the last places are kept for devices from addresses that hold none: a device never
// listed before takes one only from such an address.
inline constexpr std::size_t kPeersKeptForNewAddresses = 16;
inline constexpr auto kPeerListInterval = 250ms;
// A device first heard whose beacon was signed longer ago than this (by the receiver's clock) may
// be a recording: it is listed only once it has proven that it is there now. WEND_BEACON_RECENT_MS
// changes the bound for tests. See presence_challenge.cpp: the receiver names the device in a
// challenge to the discovery group, and the device answers there with the nonce signed.
inline constexpr auto kBeaconRecent = 10s;
// Devices waiting to answer, at most this many, and at most a share of them first heard from one
// address while others wait; each is named in up to kChallengeRounds challenges, one a second.
inline constexpr std::size_t kMaxWaitingChallenges = 64;
inline constexpr std::size_t kWaitingChallengesPerAddress = 8;
inline constexpr int kChallengeRounds = 3;
inline constexpr auto kChallengeRoundGap = 1s;
// Challenges (each naming up to kMaxChallengeKeys devices) and answers this device sends: a burst
// of a few, then one every interval, however many beacons or challenges arrive.
inline constexpr double kChallengeBurst = 4;
inline constexpr auto kChallengeSendInterval = 250ms;
inline constexpr std::size_t kMaxAskedNonces = 32;
inline constexpr std::size_t kAskedNoncesPerAddress = 2;
// Devices that answered: the floor they named, for this many of them.
inline constexpr std::size_t kRememberedFloors = 256;
// Starts of a device that an answer showed to be over (the device answered with another
// revision): their beacons are never fresh again. This many, the oldest forgotten first; a device
// waiting for its answer keeps this many revisions of the beacons that made it wait.
inline constexpr std::size_t kRememberedEndedRuns = 1024;
inline constexpr std::size_t kRunsPerWaitingChallenge = 4;
// A device that never answers (an earlier build, or one that does not listen) is challenged by a
// connection to the endpoint its beacon announces, which any sender of a datagram can claim: at
// most a few such connections at once, a few a minute in all and per target address, never
// again for kRefusedTargetTime to an address and port where one failed, and one per device every
// kChallengeInterval.
inline constexpr std::size_t kMaxChallenges = 4;
inline constexpr std::size_t kChallengeConnectionsPerMinute = 6;
inline constexpr std::size_t kChallengeConnectionsPerAddressPerMinute = 2;
inline constexpr auto kRefusedTargetTime = 10min;
inline constexpr std::size_t kRememberedRefusedTargets = 1024;
inline constexpr auto kChallengeInterval = 10s;
inline constexpr auto kChallengeTimeout = 3s;
// Beacon counters of devices that left the list, kept so that a recorded beacon sent again cannot
// bring a device back or move it: those of trusted devices always, of the others the ones listed
// first, up to this many. A device that leaves when all places are held by devices listed before
// it is forgotten; a device listed before is never forgotten for a newer one.
inline constexpr std::size_t kRememberedDevices = 1024;
// At most this many trusted devices are taken from the application.
inline constexpr std::size_t kMaxTrustedDevices = 4096;
// How long one connect, read or write of a connection may take.
inline constexpr auto kConnectTimeout = 5s;
inline constexpr auto kHandshakeTimeout = 10s;
inline constexpr auto kIdleTimeout = 30s;
inline constexpr auto kAnswerTimeout = 15min;
// How long a connection turned away after its handshake is read from, for its answer to arrive.
inline constexpr auto kTurnAwayTime = 2s;
// Pending offers, counted from the first part of their description: a device has a share. A device
// known here is limited by nothing else. Other devices take places of one of two pools, one for
// devices listed nearby and one for the rest; in each an address has a share and the last places
// are kept for addresses that hold none of it, so that strangers of a few addresses cannot hold
// every place; a device listed nearby before one of the strangers holding its pool still finds a
// place. The descriptions held are bounded in bytes, those of devices not known here apart;
// a small description is never refused for its bytes.
inline constexpr std::size_t kMaxPendingOffers = 8;
inline constexpr std::size_t kMaxPendingOffersPerDevice = 2;
inline constexpr std::size_t kMaxPendingOffersPerAddress = 4;
inline constexpr std::size_t kOfferPlacesKeptForNewAddresses = 4;
// Beyond a full pool of devices listed nearby, places for a device listed before one of those
// holding the pool.
inline constexpr std::size_t kOfferPlacesForSeniorDevices = 8;
inline constexpr std::size_t kMaxPendingOfferBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxStrangerOfferBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kSmallOfferBytes = 1024 * 1024;

// Milliseconds of the wall clock.
std::uint64_t nowMs();

// What one device may still deliver of Quick Text, as of `at`.
struct QuickTextBudget {
    double texts = kQuickTextBurst;
    std::chrono::steady_clock::time_point at;
};

// Sends of one kind left, as of `at`: a burst, then one more every interval.
struct SendBudget {
    double left = kChallengeBurst;
    std::chrono::steady_clock::time_point at;
    // Takes one send when there is one; otherwise says how long until there is.
    std::optional<std::chrono::steady_clock::duration> take(std::chrono::steady_clock::time_point now)
    {
        const double grown = std::chrono::duration<double>(now - at) / kChallengeSendInterval;
        left = std::min(kChallengeBurst, left + grown);
        at = now;
        if (left >= 1) {
            left -= 1;
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>((1 - left) * kChallengeSendInterval);
    }
};

// The network interface the engine announces itself on.
struct Interface {
    std::string name;
    unsigned index = 0;
    boost::asio::ip::address_v4 address;
};

// The IPv4 interface named by name or index, or the first multicast-capable one that is up.
std::optional<Interface> findInterface(const Opt<Text> &name, const Opt<U32> &index);
// The discovery group's port and address; WEND_DISCOVERY_PORT and WEND_DISCOVERY_GROUP override
// them for tests.
std::uint16_t discoveryPort();
boost::asio::ip::address_v4 discoveryGroup();

// An incoming connection turned away after its handshake.
struct ConnectionRefused : std::runtime_error {
    ConnectionRefused() : std::runtime_error("connection refused") {}
};

} // namespace presence

// The refuse message that answers an offer or a Quick Text: its code, whether trying again may
// help, and the reason in words.
Bytes refusalMessage(StableErrorCode code, bool retryable, const std::string &text);

// Closes an incoming connection that makes no useful progress in time: unlike the channel's
// per-operation times it is renewed only by what the connection achieves, not by any frame.
class ProgressDeadline {
public:
    explicit ProgressDeadline(boost::asio::ip::tcp::socket &socket) : _socket(socket), _timer(socket.get_executor()) {}
    ~ProgressDeadline() { disarm(); }

    void arm(std::chrono::steady_clock::duration time)
    {
        _armedAt = std::chrono::steady_clock::now();
        _timer.expires_after(time);
        // An expiry already queued when the deadline was renewed carries an old generation.
        const std::uint64_t generation = ++_generation;
        _timer.async_wait([this, generation, alive = std::weak_ptr<bool>(_alive)](boost::system::error_code ec) {
            if (ec || alive.expired() || generation != _generation)
                return;
            _expired = true;
            boost::system::error_code ignored;
            _socket.cancel(ignored);
        });
    }
    void disarm()
    {
        ++_generation;
        _timer.cancel();
    }
    bool expired() const { return _expired; }
    // When the connection last made progress (its deadline was last renewed).
    std::chrono::steady_clock::time_point armedAt() const { return _armedAt; }

private:
    boost::asio::ip::tcp::socket &_socket;
    boost::asio::steady_timer _timer;
    std::chrono::steady_clock::time_point _armedAt = std::chrono::steady_clock::now();
    bool _expired = false;
    std::uint64_t _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

struct PresenceEngine::RunBeacon {
    std::string address;
    std::uint16_t port = 0;
    Bytes revision;
    std::uint64_t counter = 0;
};

struct PresenceEngine::Impl {
    SinkSet peerSinks;
    SinkSet offerSinks;
    SinkSet quickTextSinks;
    Opt<Callback> callback;
    // Released to the application once neither this engine nor a transfer it started uses it.
    std::shared_ptr<CallbackLease> callbackLease;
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
    presence::Interface iface;
    boost::asio::ip::address_v4 group;
    std::uint16_t port = 0;

    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<boost::asio::ip::udp::socket> beaconOut;
    std::unique_ptr<boost::asio::ip::udp::socket> beaconIn;
    std::unique_ptr<boost::asio::steady_timer> beaconTimer;
    std::unique_ptr<boost::asio::steady_timer> expiryTimer;
    Bytes signedBeacon;
    // Sockets of connections in progress, closed when the engine is disposed.
    std::set<boost::asio::ip::tcp::socket *> openSockets;
    // Keeps a socket in openSockets while it lives.
    struct OpenSocket {
        Impl &impl;
        boost::asio::ip::tcp::socket *socket;
        OpenSocket(Impl &i, boost::asio::ip::tcp::socket &s) : impl(i), socket(&s) { impl.openSockets.insert(socket); }
        ~OpenSocket() { impl.openSockets.erase(socket); }
        OpenSocket(const OpenSocket &) = delete;
        OpenSocket &operator=(const OpenSocket &) = delete;
    };

    // Incoming connections by source address and, once authenticated, by device.
    std::map<std::string, std::size_t> connectionsByAddress;
    std::map<std::string, std::size_t> connectionsByDevice;
    std::size_t authenticated = 0;
    // Connections still in their handshake, oldest first.
    struct Handshake {
        std::string address;
        boost::asio::ip::tcp::socket *socket = nullptr;
        // The device the client's hello names, once it arrived; not verified yet.
        std::string claimedDevice;
    };
    std::deque<Handshake *> handshakes;

    // Makes room for the handshake of a newcomer from `newcomerAddress`: one handshake of the
    // address or claimed device that holds the most of the pool ends (the newcomer counting for
    // its address), so that a crowd from many addresses or under one identity pays for a full
    // pool, never a device with one handshake among them. Among equal shares a handshake whose
    // client said nothing yet ends first, then the oldest. A claim is not proven until the
    // handshake ends, so a handshake that claims a device from the address the device was last
    // seen at (its beacon, or a connection that proved it) is not counted with the device's
    // other claims, nor they against it: hellos that name a real device's key from elsewhere
    // push out one another, never that device's own handshake.
    // A handshake that claims a device known here from its own address, or that has not said
    // whom it claims yet from such an address, is never ended so: false when every handshake is
    // one of those, and the newcomer is then refused.
    bool dropOneHandshake(const std::string &newcomerAddress);
    // Where each device was last proven to be: the source or target address of a connection
    // whose handshake proved it, the most recent last (kRememberedKnownDevices of them, and
    // kProvenDevicesPerAddress of one address).
    std::deque<std::pair<std::string, std::string>> provenAddresses;
    void noteProvenAddress(const std::string &deviceId, const std::string &address);
    // Whether a handshake from `address` that claims `deviceId` comes from where that device was
    // last heard: its last counted beacon, or its last proven connection.
    bool isDevicesOwnAddress(const std::string &deviceId, const std::string &address) const;

    // Authenticated incoming connections, oldest first.
    struct Place {
        std::string deviceId;
        std::string address;
        boost::asio::ip::tcp::socket *socket = nullptr;
        const ProgressDeadline *deadline = nullptr;
        bool ended = false; // ended to make room: no longer counted
    };
    std::deque<Place *> places;
    // Makes room for one more authenticated connection of `newcomer`: the connection of a device
    // not known here that went longest without a useful step ends. One whose offer waits for the
    // user's answer ends only after all others, and only for a device known here or for a device
    // listed nearby that ranks before the listed device of that connection (see rankOf); of
    // those, the connection of the device ranked last ends. False when there is none.
    bool endOneStranger(const std::string &newcomer);
    // Stops counting `place` (it ends, or was ended to make room).
    void release(Place &place);

    // Devices known here, most recent last (see kRememberedKnownDevices): those this device's
    // user reached (a connection this device made, whose handshake proved the device it named)
    // and those whose offer the user accepted.
    std::deque<std::string> knownDevices;
    std::set<std::string> knownDeviceSet; // the same, for look-ups
    bool isKnown(const std::string &deviceId) const;
    // Whether a device known here is listed nearby at `address` or was last proven there.
    bool isKnownDevicesAddress(const std::string &address) const;
    void markKnown(const std::string &deviceId);

    // Offers from the first part of their description on, while it arrives and while it waits;
    // what the device was when its offer began decides which places it takes.
    enum class Standing { known, listed, unlisted };
    struct OfferPlace {
        std::string deviceId;
        std::string address;
        Standing standing = Standing::unlisted;
        std::size_t bytes = 0; // of the description held
    };
    std::vector<OfferPlace *> offerPlaces;
    Standing standingOf(const std::string &deviceId) const
    {
        return isKnown(deviceId) ? Standing::known : peers.count(deviceId) ? Standing::listed : Standing::unlisted;
    }
    // Whether `place` may hold `more` bytes of its description.
    bool offerBytesFit(const OfferPlace &place, std::size_t more) const;

    struct SeenPeer {
        NearbyPeerDto dto;
        std::chrono::steady_clock::time_point lastSeen;
    };
    std::map<std::string, SeenPeer> peers;
    // What the engine remembers of a device it has listed, by device id: the counter, source
    // address and revision (the device's start) of its last beacon that counted, when it was
    // first listed (a number that grows with every device listed for the first time), and the
    // newest time (a counter without kBeaconSignedAnew) of any beacon of it that counted, of
    // whichever start. Listed devices are always remembered; see kRememberedDevices for the others.
    struct KnownDevice {
        std::uint64_t counter = 0;
        std::string address;
        std::uint64_t seniority = 0;
        Bytes revision;
        std::uint64_t newest = 0;
        std::uint16_t port = 0; // announced by the beacon that counted last
    };
    std::map<std::string, KnownDevice> known;
    // Devices first heard with a beacon not signed just now, until they answer a challenge or
    // have been named in kChallengeRounds of them (presence_challenge.cpp).
    struct WaitingChallenge {
        Bytes key;
        // Where beacons of the device came from, and the port they announce (at most a few).
        std::vector<std::pair<std::string, std::uint16_t>> targets;
        std::uint64_t order = 0; // of arrival
        int rounds = 0;
        std::chrono::steady_clock::time_point lastNamed;
        std::vector<Bytes> nonces; // of the challenges that named it
        // Revisions of the beacons that made it wait (kRunsPerWaitingChallenge at most): those
        // other than the one it answers with are of starts that are over.
        std::vector<Bytes> runs;
        // Whether a device that never answers is challenged by a connection to where its
        // beacons came from. Not for a device heard before with a beacon of another start, whose
        // proof at an address would say nothing of which start is its own: see runBeacons.
        bool byConnection = true;
        // Beacons of other starts than the one that counted last (kRunsPerWaitingChallenge at
        // most): where each came from, the port and revision it announces and its counter. A
        // device that never answers proves one of them by a connection to its port: only the
        // start that announces a port listens on it, each start on a port of its own.
        std::vector<PresenceEngine::RunBeacon> runBeacons;
    };
    std::map<std::string, WaitingChallenge> waitingChallenges;
    std::uint64_t challengeArrivals = 0;
    presence::SendBudget challengeBudget;
    std::unique_ptr<boost::asio::steady_timer> challengeTimer;
    bool challengeRoundDue = false;
    // Devices that answered, with the revision they answered with and their floor: a beacon of
    // theirs of that revision with a counter from there on is fresh wherever it comes from first.
    // Oldest first.
    struct Floor {
        std::string deviceId;
        Bytes revision;
        std::uint64_t floor = 0;
    };
    std::deque<Floor> floors;
    bool provenFresh(const std::string &deviceId, const Bytes &revision, std::uint64_t counter) const
    {
        for (const Floor &f : floors) {
            if (f.deviceId == deviceId && f.revision == revision && counter >= f.floor)
                return true;
        }
        return false;
    }
    // Starts of devices that are over (kRememberedEndedRuns), by device id and revision.
    std::deque<std::pair<std::string, Bytes>> endedRuns;
    std::set<std::pair<std::string, Bytes>> endedRunSet; // the same, for look-ups
    bool runEnded(const std::string &deviceId, const Bytes &revision) const
    {
        return endedRunSet.count({deviceId, revision}) != 0;
    }
    void endRun(const std::string &deviceId, const Bytes &revision)
    {
        if (!endedRunSet.insert({deviceId, revision}).second)
            return;
        endedRuns.emplace_back(deviceId, revision);
        if (endedRuns.size() > presence::kRememberedEndedRuns) {
            endedRunSet.erase(endedRuns.front());
            endedRuns.pop_front();
        }
    }
    // Challenges that named this device, waiting for its answer.
    struct AskedNonce {
        Bytes nonce;
        std::string address;
    };
    std::deque<AskedNonce> askedNonces;
    presence::SendBudget answerBudget;
    bool answering = false;
    // Challenges by connection: when each device was last challenged so, the addresses challenged
    // now, the connections of the last minute (in all and by target address) and the targets
    // where one failed ("address:port", when).
    std::map<std::string, std::chrono::steady_clock::time_point> challenged;
    std::set<std::string> challenging;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> challengeConnections;
    std::map<std::string, std::chrono::steady_clock::time_point> refusedTargets;
    std::uint64_t listings = 0;
    // Devices the application trusts, by device id (setTrustedDevices).
    std::set<std::string> trusted;
    // Where a device stands for a place in a full list: a device known here (see isKnown) before
    // the others, then the one listed first; lower is better. A device never listed comes after
    // every listed one.
    std::pair<int, std::uint64_t> rankOf(const std::string &deviceId) const
    {
        const auto it = known.find(deviceId);
        return {isKnown(deviceId) ? 0 : 1, it == known.end() ? UINT64_MAX : it->second.seniority};
    }
    std::uint64_t beaconCounter = 0; // the last one this device signed
    std::uint64_t sentCounter = 0;   // the counter of signedBeacon
    // Beacons signed ahead of their turn, each sent once, so that a signature late by a few
    // seconds (a busy host) does not leave the device with only a beacon already heard.
    std::deque<std::pair<std::uint64_t, Bytes>> readyBeacons;
    std::uint64_t announcement = 0; // grows whenever what the beacon says changes
    bool signingBeacon = false;
    bool signingFails = false;
    // The nearby list goes out at most every kPeerListInterval.
    std::unique_ptr<boost::asio::steady_timer> peerListTimer;
    std::chrono::steady_clock::time_point peerListSent;
    bool peerListDue = false;
    std::deque<std::string> rememberedRequests;
    std::map<std::string, presence::QuickTextBudget> quickTextBudgets; // by device id
    std::map<std::string, presence::QuickTextBudget> quickTextAddressBudgets; // of strangers, by source address
    presence::QuickTextBudget strangerQuickTextBudget{presence::kStrangerQuickTextBurst, {}}; // of all strangers

    // Offers received and waiting for the user's answer.
    std::vector<std::shared_ptr<PendingOffer>> incoming;

    // The offer this engine is making, until it is answered.
    std::shared_ptr<OutgoingOffer> outgoing;

    // The received offer `offerId` while it waits for its answer; an ApiFailure when this engine
    // is disposed or no such offer waits.
    std::shared_ptr<PendingOffer> waitingOffer(const std::string &offerId) const;

    List<NearbyPeerDto> peerList() const
    {
        List<NearbyPeerDto> list;
        for (const auto &[id, seen] : peers)
            list.push_back(seen.dto);
        return list;
    }
};

// An offer received and waiting for the user's answer; its connection waits with it.
struct PresenceEngine::PendingOffer {
    enum class Decision { none, accept, reject, expire };

    std::string offerId;
    // What the list shows of the offer: its description without the folder's entries, which stay
    // encoded (`description`) until the offer is accepted.
    OfferDescription offer;
    Bytes description;
    std::uint32_t fileCount = 0;
    std::uint32_t directoryCount = 0;
    NearbyPeerDto peer;
    std::string address; // where the offer came from
    std::uint64_t expiresAtMs = 0;
    SecureChannel *channel = nullptr;
    Decision decision = Decision::none;
    WendPort reply = 0;
    std::string destinationToken;
    CommitProfileDto commitProfile = CommitProfileDto::posixAtomicV1;
    std::shared_ptr<CallbackLease> lease;
    std::shared_ptr<SessionEngine::Activity> activity;

    void decide(Decision d)
    {
        decision = d;
        boost::system::error_code ignored;
        if (channel)
            channel->socket().cancel(ignored);
    }
};

// The offer this engine is making, until it is answered.
struct PresenceEngine::OutgoingOffer {
    SecureChannel *channel = nullptr;
    bool withdrawn = false;
    TransferApiError error;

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

} // namespace wend
