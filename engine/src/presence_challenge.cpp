// The challenge of a device first heard with a beacon signed a while ago, which may be a recording
// of a device that has left, sent from anywhere. The receiver names the device in a challenge to
// the discovery group with a fresh nonce; the device, wherever it is, answers to the group with the
// nonce and the counter of the next beacon it sends, signed with its key. From that floor on its
// beacons are fresh. Nothing is sent to the address a beacon claims, so forged beacons cannot
// make this device connect to a host of the sender's choice; only a device that never answers is
// challenged by a connection, within bounds no flood can raise.
#include "presence_impl.h"

#include "identity.h"
#include "platform_ask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace presence;

void PresenceEngine::challenge(const NearbyPeerDto &peer, const std::string &address, bool otherRun, std::uint64_t counter)
{
    auto &impl = *_impl;
    const auto now = std::chrono::steady_clock::now();
    const auto noteRun = [&](Impl::WaitingChallenge &waiting) {
        if (waiting.runs.size() < kRunsPerWaitingChallenge
            && std::find(waiting.runs.begin(), waiting.runs.end(), peer.revision) == waiting.runs.end())
            waiting.runs.push_back(peer.revision);
        if (!otherRun)
            return;
        auto &beacons = waiting.runBeacons;
        const auto same = std::find_if(beacons.begin(), beacons.end(), [&](const RunBeacon &b) {
            return b.address == address && b.port == peer.endpointPort && b.revision == peer.revision;
        });
        if (same != beacons.end())
            same->counter = std::max(same->counter, counter);
        else if (beacons.size() < kRunsPerWaitingChallenge)
            beacons.push_back(RunBeacon{address, peer.endpointPort, peer.revision, counter});
    };
    auto it = impl.waitingChallenges.find(peer.deviceId);
    if (it != impl.waitingChallenges.end()) {
        auto &targets = it->second.targets;
        const std::pair<std::string, std::uint16_t> target{address, peer.endpointPort};
        if (targets.size() < kMaxConnectionsPerAddress && std::find(targets.begin(), targets.end(), target) == targets.end())
            targets.push_back(target);
        noteRun(it->second);
        it->second.byConnection = it->second.byConnection && !otherRun;
        return;
    }
    // A device that did not answer its last challenges is not asked again for a while.
    if (const auto last = impl.challenged.find(peer.deviceId);
        last != impl.challenged.end() && now - last->second < kChallengeInterval)
        return;
    // The places are shared by the addresses the devices are first heard from. When they are all
    // taken, a newcomer takes the place of the newest of the address holding the most, when that
    // address holds more than the newcomer's would then; a device known here takes any
    // stranger's place, of its own address first. So a crowd of throwaway keys from a few addresses, or
    // forging many, never keeps a device of another address from being asked.
    const auto addressOf = [](const Impl::WaitingChallenge &w) -> const std::string & { return w.targets.front().first; };
    std::map<std::string, std::size_t> perAddress;
    for (const auto &[id, waiting] : impl.waitingChallenges)
        ++perAddress[addressOf(waiting)];
    const std::size_t own = perAddress[address];
    const bool isKnown = impl.isKnown(peer.deviceId);
    if (impl.waitingChallenges.size() >= kMaxWaitingChallenges || own >= kWaitingChallengesPerAddress) {
        const bool shareFull = own >= kWaitingChallengesPerAddress;
        // Lower ranks give way first: of the newcomer's address when its share is full, else of
        // the address holding the most; the newest of those.
        const auto rank = [&](const Impl::WaitingChallenge &w) {
            const bool sameAddress = addressOf(w) == address;
            return std::make_tuple(shareFull ? !sameAddress : isKnown ? !sameAddress : false, perAddress[addressOf(w)],
                                   w.order);
        };
        auto victim = impl.waitingChallenges.end();
        for (auto w = impl.waitingChallenges.begin(); w != impl.waitingChallenges.end(); ++w) {
            if (impl.isKnown(w->first) || (shareFull && addressOf(w->second) != address))
                continue;
            if (victim == impl.waitingChallenges.end()) {
                victim = w;
                continue;
            }
            const auto a = rank(w->second), b = rank(victim->second);
            if (std::get<0>(a) < std::get<0>(b)
                || (std::get<0>(a) == std::get<0>(b) && std::make_pair(std::get<1>(a), std::get<2>(a)) > std::make_pair(std::get<1>(b), std::get<2>(b))))
                victim = w;
        }
        const bool granted = victim != impl.waitingChallenges.end()
            && (isKnown || (!shareFull && perAddress[addressOf(victim->second)] > own + 1));
        if (!granted) {
            logRefusal("beacon", "too many devices wait for their challenge", address);
            return;
        }
        impl.waitingChallenges.erase(victim);
    }
    Impl::WaitingChallenge waiting;
    waiting.key = peer.publicKey;
    waiting.targets.emplace_back(address, peer.endpointPort);
    waiting.order = ++impl.challengeArrivals;
    waiting.byConnection = !otherRun;
    noteRun(waiting);
    impl.waitingChallenges.emplace(peer.deviceId, std::move(waiting));
    scheduleChallengeRound(std::chrono::steady_clock::duration::zero());
}

void PresenceEngine::scheduleChallengeRound(std::chrono::steady_clock::duration after)
{
    auto &impl = *_impl;
    if (impl.challengeRoundDue || impl.disposed)
        return;
    impl.challengeRoundDue = true;
    if (!impl.challengeTimer)
        impl.challengeTimer = std::make_unique<asio::steady_timer>(Runtime::instance().io());
    impl.challengeTimer->expires_after(after);
    std::weak_ptr<PresenceEngine> weak = weak_from_this();
    impl.challengeTimer->async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self)
            return;
        self->_impl->challengeRoundDue = false;
        if (!ec && !self->_impl->disposed)
            self->sendChallengeRound();
    });
}

// Names the devices whose turn it is in one challenge, ends the waits of those named often enough
// without an answer, and comes back while any wait.
void PresenceEngine::sendChallengeRound()
{
    auto &impl = *_impl;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = impl.waitingChallenges.begin(); it != impl.waitingChallenges.end();) {
        if (it->second.rounds >= kChallengeRounds && now - it->second.lastNamed >= kChallengeRoundGap) {
            // No answer: perhaps a device of an earlier build, which can prove itself only where
            // it is. Its beacons are not believed for a while either way.
            const std::string deviceId = it->first;
            const auto targets = it->second.targets;
            const bool byConnection = it->second.byConnection;
            auto runBeacons = std::move(it->second.runBeacons);
            it = impl.waitingChallenges.erase(it);
            impl.challenged[deviceId] = now;
            if (!byConnection) {
                logRefusal("beacon", "a device heard with a beacon of another start did not answer its challenge",
                           targets.front().first);
                challengeRunsByConnection(deviceId, std::move(runBeacons));
                continue;
            }
            logRefusal("beacon", "a device first heard with a beacon signed a while ago did not answer its challenge",
                       targets.front().first);
            for (const auto &[address, port] : targets)
                challengeByConnection(deviceId, address, port);
        } else {
            ++it;
        }
    }
    if (impl.challenged.size() > kRememberedDevices)
        std::erase_if(impl.challenged, [&](const auto &entry) { return now - entry.second >= kChallengeInterval; });
    if (impl.waitingChallenges.empty())
        return;

    std::vector<std::pair<const std::string *, Impl::WaitingChallenge *>> due;
    for (auto &[id, waiting] : impl.waitingChallenges) {
        if (waiting.rounds < kChallengeRounds && (waiting.rounds == 0 || now - waiting.lastNamed >= kChallengeRoundGap))
            due.emplace_back(&id, &waiting);
    }
    if (!due.empty()) {
        if (const auto wait = impl.challengeBudget.take(now)) {
            scheduleChallengeRound(*wait);
            return;
        }
        // Devices known here first, then those named fewest times, then the first to arrive; one of
        // each address before a second of any.
        std::sort(due.begin(), due.end(), [&](const auto &a, const auto &b) {
            const auto rank = [&](const auto &entry) {
                return std::make_tuple(impl.isKnown(*entry.first) ? 0 : 1, entry.second->rounds, entry.second->order);
            };
            return rank(a) < rank(b);
        });
        std::vector<Impl::WaitingChallenge *> named;
        std::set<std::string> addresses;
        for (int pass = 0; pass < 2 && named.size() < kMaxChallengeKeys; ++pass) {
            for (const auto &[id, waiting] : due) {
                if (named.size() >= kMaxChallengeKeys)
                    break;
                if (std::find(named.begin(), named.end(), waiting) != named.end())
                    continue;
                if (pass == 0 && !addresses.insert(waiting->targets.front().first).second)
                    continue;
                named.push_back(waiting);
            }
        }
        Challenge challenge;
        challenge.nonce = randomBytes(kChallengeNonceBytes);
        for (Impl::WaitingChallenge *waiting : named) {
            challenge.keys.push_back(waiting->key);
            ++waiting->rounds;
            waiting->lastNamed = now;
            waiting->nonces.push_back(challenge.nonce);
        }
        const Bytes datagram = encodeChallenge(challenge);
        boost::system::error_code ec;
        if (impl.beaconOut)
            impl.beaconOut->send_to(asio::buffer(datagram), udp::endpoint(impl.group, impl.port), 0, ec);
    }
    // Again when the next device is due (a new one comes at once, or with the budget).
    scheduleChallengeRound(due.size() > kMaxChallengeKeys ? kChallengeSendInterval : kChallengeRoundGap / 4);
}

void PresenceEngine::onChallenge(const std::uint8_t *data, std::size_t size, const std::string &address)
{
    auto &impl = *_impl;
    std::string why;
    const auto challenge = decodeChallenge(data, size, &why);
    if (!challenge) {
        logRefusal("challenge", why, address);
        return;
    }
    if (std::find(challenge->keys.begin(), challenge->keys.end(), impl.identityKey) == challenge->keys.end())
        return;
    for (const auto &asked : impl.askedNonces) {
        if (asked.nonce == challenge->nonce)
            return;
    }
    // Anyone can send a challenge naming this device, from any address: each address keeps its
    // first few, and when too many wait, the address holding the most gives up its oldest, so
    // that a flood does not keep the challenges of others from their answer.
    const auto ofAddress = [&](const std::string &a) {
        return static_cast<std::size_t>(std::count_if(impl.askedNonces.begin(), impl.askedNonces.end(),
                                                      [&](const auto &asked) { return asked.address == a; }));
    };
    if (ofAddress(address) >= kAskedNoncesPerAddress)
        return;
    if (impl.askedNonces.size() >= kMaxAskedNonces) {
        std::map<std::string, std::size_t> perAddress;
        for (const auto &asked : impl.askedNonces)
            ++perAddress[asked.address];
        const auto most = std::max_element(perAddress.begin(), perAddress.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
        if (most->second <= 1)
            return;
        impl.askedNonces.erase(std::find_if(impl.askedNonces.begin(), impl.askedNonces.end(),
                                            [&](const auto &asked) { return asked.address == most->first; }));
    }
    impl.askedNonces.push_back(Impl::AskedNonce{challenge->nonce, address});
    answerChallenges();
}

// Answers the challenges that wait, a few nonces in each answer and a few answers a second, those
// from addresses of devices listed here first.
void PresenceEngine::answerChallenges()
{
    auto &impl = *_impl;
    if (impl.answering || impl.disposed || !impl.callback)
        return;
    impl.answering = true;
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self]() -> asio::awaitable<void> {
            auto &impl = *self->_impl;
            asio::steady_timer timer(Runtime::instance().io());
            try {
                while (!impl.disposed && impl.callback && !impl.askedNonces.empty()) {
                    if (const auto wait = impl.answerBudget.take(std::chrono::steady_clock::now())) {
                        boost::system::error_code ec;
                        timer.expires_after(*wait);
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                        continue;
                    }
                    std::stable_partition(impl.askedNonces.begin(), impl.askedNonces.end(), [&](const auto &asked) {
                        return std::any_of(impl.peers.begin(), impl.peers.end(),
                                           [&](const auto &peer) { return peer.second.dto.endpointHost == asked.address; });
                    });
                    ChallengeAnswer answer;
                    answer.key = impl.identityKey;
                    answer.revision = impl.revision;
                    while (!impl.askedNonces.empty() && answer.nonces.size() < kMaxAnswerNonces) {
                        answer.nonces.push_back(std::move(impl.askedNonces.front().nonce));
                        impl.askedNonces.pop_front();
                    }
                    // Every beacon sent so far has a smaller counter than the next one.
                    answer.floor = impl.readyBeacons.empty() ? impl.sentCounter + 1 : impl.readyBeacons.front().first;
                    Bytes datagram = answerBody(answer);
                    const PlatformAnswer signature = co_await askPlatform(
                        impl.callback->handle, operationOf(PlatformOperationKindDto::identitySign, answerSignatureInput(datagram)));
                    if (!signature.result || signature.result->errorCode || signature.result->bytes.size() != 64)
                        break;
                    datagram.insert(datagram.end(), signature.result->bytes.begin(), signature.result->bytes.end());
                    boost::system::error_code ec;
                    if (!impl.disposed && impl.beaconOut)
                        impl.beaconOut->send_to(asio::buffer(datagram), udp::endpoint(impl.group, impl.port), 0, ec);
                }
            } catch (const std::exception &) {
            }
            impl.answering = false;
        },
        asio::detached);
}

void PresenceEngine::onChallengeAnswer(const std::uint8_t *data, std::size_t size, const std::string &address)
{
    auto &impl = *_impl;
    std::string why;
    const auto answer = decodeChallengeAnswer(data, size, &why);
    if (!answer) {
        logRefusal("challenge answer", why, address);
        return;
    }
    // Only an answer to a challenge of this device costs a signature check.
    const std::string deviceId = deviceIdOf(answer->key);
    const auto it = impl.waitingChallenges.find(deviceId);
    if (it == impl.waitingChallenges.end())
        return;
    const auto &nonces = it->second.nonces;
    const bool ours = std::any_of(answer->nonces.begin(), answer->nonces.end(), [&](const Bytes &nonce) {
        return std::find(nonces.begin(), nonces.end(), nonce) != nonces.end();
    });
    if (!ours)
        return;
    if (!challengeAnswerSignatureHolds(data, size, answer->key)) {
        logRefusal("challenge answer", "signature does not verify", address);
        return;
    }
    // The device is there now, in the start it answered from: every other start of it seen here
    // (the one that counted last, those whose beacons made it wait) is over, and its beacons are
    // recordings.
    for (const Bytes &run : it->second.runs) {
        if (run != answer->revision)
            impl.endRun(deviceId, run);
    }
    if (const auto known = impl.known.find(deviceId); known != impl.known.end() && known->second.revision != answer->revision)
        impl.endRun(deviceId, known->second.revision);
    impl.waitingChallenges.erase(it);
    impl.challenged.erase(deviceId);
    std::erase_if(impl.floors, [&](const Impl::Floor &entry) { return entry.deviceId == deviceId; });
    impl.floors.push_back(Impl::Floor{deviceId, answer->revision, answer->floor});
    while (impl.floors.size() > kRememberedFloors)
        impl.floors.pop_front();
}

bool PresenceEngine::takeChallengeConnection(const std::string &address, std::uint16_t port)
{
    auto &impl = *_impl;
    const auto now = std::chrono::steady_clock::now();
    const std::string target = address + ":" + std::to_string(port);
    std::erase_if(impl.refusedTargets, [&](const auto &entry) { return now - entry.second >= kRefusedTargetTime; });
    while (!impl.challengeConnections.empty() && now - impl.challengeConnections.front().first >= 1min)
        impl.challengeConnections.pop_front();
    const auto toAddress = std::count_if(impl.challengeConnections.begin(), impl.challengeConnections.end(),
                                         [&](const auto &entry) { return entry.second == address; });
    if (port == 0 || impl.refusedTargets.count(target) || impl.challenging.size() >= kMaxChallenges
        || impl.challenging.count(address) || impl.challengeConnections.size() >= kChallengeConnectionsPerMinute
        || static_cast<std::size_t>(toAddress) >= kChallengeConnectionsPerAddressPerMinute)
        return false;
    impl.challengeConnections.emplace_back(now, address);
    impl.challenging.insert(address);
    return true;
}

void PresenceEngine::endChallengeConnection(const std::string &address, std::uint16_t port, bool proven, const char *why)
{
    auto &impl = *_impl;
    impl.challenging.erase(address);
    if (proven || impl.disposed)
        return;
    if (impl.refusedTargets.size() >= kRememberedRefusedTargets) {
        const auto oldest = std::min_element(impl.refusedTargets.begin(), impl.refusedTargets.end(),
                                             [](const auto &a, const auto &b) { return a.second < b.second; });
        impl.refusedTargets.erase(oldest);
    }
    impl.refusedTargets[address + ":" + std::to_string(port)] = std::chrono::steady_clock::now();
    logRefusal("beacon", why, address);
}

asio::awaitable<std::optional<PeerHello>> PresenceEngine::helloProvenAt(tcp::endpoint endpoint, std::string deviceId)
{
    try {
        SecureChannel channel{tcp::socket(Runtime::instance().io())};
        Impl::OpenSocket open(*_impl, channel.socket());
        channel.setOperationTimeout(kChallengeTimeout);
        co_await channel.connect(endpoint);
        co_return co_await channel.connectHandshake(selfHello(), deviceId, signer());
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

void PresenceEngine::challengeByConnection(const std::string &deviceId, const std::string &address, std::uint16_t port)
{
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec || !takeChallengeConnection(address, port))
        return;
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, deviceId, address, port, endpoint = tcp::endpoint(ip, port)]() -> asio::awaitable<void> {
            const bool proven = (co_await self->helloProvenAt(endpoint, deviceId)).has_value();
            self->endChallengeConnection(address, port, proven,
                                         "a device first heard with a beacon signed a while ago did not prove itself there");
            if (proven && !self->_impl->disposed)
                self->_impl->noteProvenAddress(deviceId, address);
        },
        asio::detached);
}

void PresenceEngine::challengeRunsByConnection(const std::string &deviceId, std::vector<RunBeacon> beacons)
{
    if (beacons.empty())
        return;
    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, deviceId, beacons]() -> asio::awaitable<void> {
            for (const RunBeacon &beacon : beacons) {
                auto &impl = *self->_impl;
                boost::system::error_code ec;
                const auto ip = asio::ip::make_address(beacon.address, ec);
                if (impl.disposed)
                    co_return;
                if (ec || !self->takeChallengeConnection(beacon.address, beacon.port))
                    continue;
                const auto hello = co_await self->helloProvenAt(tcp::endpoint(ip, beacon.port), deviceId);
                // The device listens on the port this beacon announces, and says so itself.
                const bool proven = hello && hello->tcpPort == beacon.port;
                self->endChallengeConnection(beacon.address, beacon.port, proven,
                                             "a device heard with a beacon of another start did not prove itself there");
                if (!proven)
                    continue;
                if (impl.disposed)
                    co_return;
                // The start that announces this port is the device's start now: those whose
                // beacons announce another port are over. A start announcing the same port
                // cannot be told from it, and is left as it is.
                for (const RunBeacon &other : beacons) {
                    if (other.revision != beacon.revision && other.port != beacon.port)
                        impl.endRun(deviceId, other.revision);
                }
                if (const auto known = impl.known.find(deviceId); known != impl.known.end()
                    && known->second.revision != beacon.revision && known->second.port != beacon.port)
                    impl.endRun(deviceId, known->second.revision);
                impl.challenged.erase(deviceId);
                std::erase_if(impl.floors, [&](const Impl::Floor &entry) { return entry.deviceId == deviceId; });
                impl.floors.push_back(Impl::Floor{deviceId, beacon.revision, beacon.counter});
                while (impl.floors.size() > kRememberedFloors)
                    impl.floors.pop_front();
                co_return;
            }
        },
        asio::detached);
}

} // namespace wend
