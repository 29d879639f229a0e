// Quick Text: a short text sent over a connection of its own and acknowledged by its request id;
// the receiver shows each request once, however often it arrives.
#include "presence_impl.h"

#include "identity.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <map>
#include <optional>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace presence;

namespace {

constexpr std::size_t kMaxRequestIdBytes = 128;

// What the receiver logs about a refused Quick Text, and what it tells the sender.
const char *loggedReason(QuickTextLimit limit)
{
    switch (limit) {
    case QuickTextLimit::device:
        return "too many Quick Texts of one device";
    case QuickTextLimit::address:
        return "too many Quick Texts from one address of devices not known here";
    case QuickTextLimit::strangers:
        break;
    }
    return "too many Quick Texts of devices not known here";
}

const char *refusalText(QuickTextLimit limit)
{
    switch (limit) {
    case QuickTextLimit::device:
        return "the receiver takes no more Quick Text from this device for now";
    case QuickTextLimit::address:
        return "the receiver takes no more Quick Text from this address for now";
    case QuickTextLimit::strangers:
        break;
    }
    return "the receiver takes no more Quick Text from devices it does not know for now";
}

Bytes quickTextMessage(const std::string &requestId, const std::string &text)
{
    WireWriter message;
    message.little(static_cast<std::uint8_t>(MessageType::quickText));
    write(message, requestId);
    write(message, text);
    write(message, U64{nowMs()});
    return std::move(message.bytes);
}

Bytes ackMessage(const std::string &requestId)
{
    WireWriter ack;
    ack.little(static_cast<std::uint8_t>(MessageType::quickTextAck));
    write(ack, requestId);
    return std::move(ack.bytes);
}

// The receiver's answer: nothing for an acknowledgement of `requestId`, the receiver's error for
// a refusal; anything else is a protocol failure.
std::optional<TransferApiError> refusalIn(const Bytes &answer, const std::string &requestId)
{
    WireReader r(answer.data(), answer.size());
    const auto type = static_cast<MessageType>(r.little<std::uint8_t>());
    if (type == MessageType::refuse) {
        TransferApiError refused;
        read(r, refused.code);
        read(r, refused.retryable);
        read(r, refused.message);
        refused.message = withoutOutOfOrderMark(std::move(refused.message));
        return refused;
    }
    if (type != MessageType::quickTextAck)
        return apiError(StableErrorCode::protocolMismatch, unexpectedMessage(answer.front(), "the receiver of the text"));
    Text acked;
    read(r, acked);
    if (acked != requestId)
        return apiError(StableErrorCode::protocolMismatch, outOfOrder("the receiver acknowledged another text"));
    return std::nullopt;
}

// A budget grown to `now`: one more text every `interval`, up to `burst`.
QuickTextBudget refilled(const QuickTextBudget &b, double burst, std::chrono::steady_clock::duration interval,
                         std::chrono::steady_clock::time_point now)
{
    const double grown = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(interval);
    return QuickTextBudget{std::min(burst, b.texts + grown), now};
}

// The budget of `key`, refilled to `now`; a new one is full. Budgets of kRememberedQuickTextBudgets
// keys are kept: full ones say nothing a new one would not, otherwise the longest unused goes.
QuickTextBudget &budgetOf(std::map<std::string, QuickTextBudget> &budgets, const std::string &key,
                          std::chrono::steady_clock::time_point now)
{
    auto it = budgets.find(key);
    if (it == budgets.end()) {
        if (budgets.size() >= kRememberedQuickTextBudgets) {
            std::erase_if(budgets, [&](const auto &entry) {
                return refilled(entry.second, kQuickTextBurst, kQuickTextInterval, now).texts >= kQuickTextBurst;
            });
            if (budgets.size() >= kRememberedQuickTextBudgets)
                budgets.erase(std::min_element(budgets.begin(), budgets.end(),
                                               [](const auto &x, const auto &y) { return x.second.at < y.second.at; }));
        }
        it = budgets.emplace(key, QuickTextBudget{kQuickTextBurst, now}).first;
    }
    it->second = refilled(it->second, kQuickTextBurst, kQuickTextInterval, now);
    return it->second;
}

} // namespace

// Takes one text from every budget that bounds this one; none is touched when one of them is
// used up, and that one is named.
std::optional<QuickTextLimit> PresenceEngine::takeQuickTextBudget(const std::string &deviceId, const std::string &address)
{
    auto &impl = *_impl;
    const auto now = std::chrono::steady_clock::now();
    QuickTextBudget &ofDevice = budgetOf(impl.quickTextBudgets, deviceId, now);
    if (ofDevice.texts < 1)
        return QuickTextLimit::device;
    // A device listed nearby from this very address is held to its own budget only: the nearby
    // list bounds how many of those there are.
    const auto listedAt = impl.known.find(deviceId);
    if (impl.isKnown(deviceId)
        || (impl.peers.count(deviceId) && listedAt != impl.known.end() && listedAt->second.address == address)) {
        ofDevice.texts -= 1;
        return std::nullopt;
    }
    QuickTextBudget &ofAddress = budgetOf(impl.quickTextAddressBudgets, address, now);
    if (ofAddress.texts < 1)
        return QuickTextLimit::address;
    QuickTextBudget &ofAll = impl.strangerQuickTextBudget;
    ofAll = refilled(ofAll, kStrangerQuickTextBurst, kStrangerQuickTextInterval, now);
    if (ofAll.texts < 1)
        return QuickTextLimit::strangers;
    ofDevice.texts -= 1;
    ofAddress.texts -= 1;
    ofAll.texts -= 1;
    return std::nullopt;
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
            try {
                SecureChannel channel{tcp::socket(Runtime::instance().io())};
                Impl::OpenSocket open(*self->_impl, channel.socket());
                co_await self->connectTo(channel, tcp::endpoint(address, args.peer.endpointPort), args.peer.deviceId);
                const std::string requestId = toHex(randomBytes(16).data(), 16);
                const Bytes message = quickTextMessage(requestId, args.text);
                co_await channel.send(message);
                const Bytes answer = co_await channel.receive();
                if (const std::optional<TransferApiError> refused = refusalIn(answer, requestId))
                    throw ApiFailure(*refused);
                Runtime::instance().replySuccess(reply, Unit{});
            } catch (const ApiFailure &failure) {
                Runtime::instance().replyError(reply, failure.error);
            } catch (const AuthenticationFailed &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::authenticationFailed, e.what()));
            } catch (const WireError &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::protocolMismatch, e.what()));
            } catch (const std::exception &e) {
                Runtime::instance().replyError(reply, apiError(StableErrorCode::io, e.what(), true));
            }
        },
        asio::detached);
}

// One Quick Text of an incoming connection: shown the first time its request id arrives,
// acknowledged every time. A new text is refused instead while this device does not receive,
// when it carries a time the application cannot show, or when its device has sent too many
// lately. Only a text shown renews the connection's time.
asio::awaitable<void> PresenceEngine::receiveQuickText(SecureChannel &channel, const PeerHello &peer, const std::string &remote,
                                                       const Bytes &message, ProgressDeadline &deadline,
                                                       std::chrono::milliseconds idleTimeout)
{
    auto &impl = *_impl;
    WireReader r(message.data() + 1, message.size() - 1);
    Text requestId;
    Text text;
    U64 timeMs = 0;
    read(r, requestId);
    read(r, text);
    read(r, timeMs);
    if (!r.atEnd())
        throw WireError("trailing bytes after a Quick Text");
    if (requestId.empty() || requestId.size() > kMaxRequestIdBytes || text.size() > kMaxQuickTextBytes)
        throw WireError("Quick Text refused");
    const bool seen = std::find(impl.rememberedRequests.begin(), impl.rememberedRequests.end(), requestId)
        != impl.rememberedRequests.end();
    if (!seen) {
        std::optional<Bytes> refusal;
        if (timeMs > kMaxQuickTextTimeMs) {
            logRefusal("frame", "a Quick Text with a time out of range", remote);
            refusal = refusalMessage(StableErrorCode::protocolMismatch, false, "the Quick Text carries a time out of range");
        } else if (!impl.receiveEnabled) {
            refusal = refusalMessage(StableErrorCode::notReady, false, "the receiver does not accept Quick Text");
        } else if (impl.disposed) {
            // Acknowledged, it would be lost: nobody is told of it any more.
            refusal = refusalMessage(StableErrorCode::notReady, true, "the receiver is shutting down");
        } else if (const std::optional<QuickTextLimit> limit = takeQuickTextBudget(deviceIdOf(peer.identityKey), remote)) {
            logRefusal("frame", loggedReason(*limit), remote);
            refusal = refusalMessage(StableErrorCode::notReady, true, refusalText(*limit));
        }
        if (refusal) {
            co_await channel.send(*refusal);
            co_return;
        }
        deadline.arm(idleTimeout);
    }
    if (!seen) {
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
    const Bytes ack = ackMessage(requestId);
    co_await channel.send(ack);
}

void PresenceEngine::watchIncomingQuickTexts(WendPort sink)
{
    _impl->quickTextSinks.add(sink);
}

} // namespace wend
