// The offer exchange: the sender's offer description in parts, the receiver's checks and its
// list of pending offers, the user's answer (accept, reject) or the offer's expiry, and on accept
// the connection handed to a transfer worker on either side.
#include "presence_impl.h"

#include "identity.h"
#include "sealed_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace wend {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace presence;

// What one sendOffer carries from the call into its coroutine.
struct PresenceEngine::OfferContext {
    sendOfferArgs args;
    OfferDescription offer;
    asio::ip::address address;
    WendPort reply = 0;
    std::shared_ptr<SnapshotFeed> feed;
    std::shared_ptr<SessionEngine::Activity> activity;
};

namespace {

// How long a received offer waits for the user; WEND_OFFER_TTL_MS overrides it for tests.
std::uint64_t offerTtlMs()
{
    if (const char *v = std::getenv("WEND_OFFER_TTL_MS")) {
        const long long ms = std::strtoll(v, nullptr, 10);
        if (ms > 0)
            return static_cast<std::uint64_t>(ms);
    }
    return 60000;
}

Bytes typed(MessageType type)
{
    return Bytes{static_cast<std::uint8_t>(type)};
}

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

IncomingTransferOfferDto listed(const std::string &offerId, const OfferDescription &offer, std::uint32_t fileCount,
                                std::uint32_t directoryCount, const NearbyPeerDto &peer, std::uint64_t expiresAtMs)
{
    IncomingTransferOfferDto dto;
    dto.offerId = offerId;
    dto.transferId = offer.transferId;
    dto.resumeRequested = offer.resumeRequested;
    dto.peer = peer;
    dto.fileName = offer.fileName;
    dto.sizeBytes = offer.sizeBytes;
    dto.mediaType = offer.mediaType;
    dto.isFolder = offer.isFolder;
    dto.fileCount = fileCount;
    dto.directoryCount = directoryCount;
    dto.expiresAtMs = expiresAtMs;
    return dto;
}

// The offer description of a sendOffer call, checked as the receiver will check it.
OfferDescription offerFrom(const sendOfferArgs &args)
{
    OfferDescription offer;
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
    offer.transferId = lowerCase(offer.transferId);
    return offer;
}

// The offer description in parts of at most kOfferPart bytes, each saying whether more follow.
// `channel` by reference: makeOffer's frame owns it and awaits this at once.
asio::awaitable<void> sendOfferParts(SecureChannel &channel, Bytes blob)
{
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min(kOfferPart, blob.size() - pos);
        WireWriter part;
        part.little(static_cast<std::uint8_t>(MessageType::offer));
        write(part, pos + n < blob.size());
        write(part, Bytes(blob.begin() + static_cast<std::ptrdiff_t>(pos), blob.begin() + static_cast<std::ptrdiff_t>(pos + n)));
        co_await channel.send(part.bytes);
        pos += n;
    } while (pos < blob.size());
}

// One part of an offer description: whether more follow, and its bytes.
struct OfferPart {
    bool more = false;
    Bytes bytes;
};

OfferPart offerPart(const Bytes &message, const std::string &remote)
{
    OfferPart part;
    WireReader r(message.data() + 1, message.size() - 1);
    read(r, part.more);
    read(r, part.bytes);
    if (message[0] != static_cast<std::uint8_t>(MessageType::offer) || !r.atEnd()) {
        logRefusal("offer", "a part that breaks the format", remote);
        throw WireError("malformed offer");
    }
    return part;
}

// Reads and drops the parts of a refused description after `part`, so that its sender, which
// reads the answer once it has sent everything, hears the refusal.
// `channel` by reference: serveConnection's frame owns it and awaits this (through receiveOffer) at once.
asio::awaitable<void> skipOfferParts(SecureChannel &channel, OfferPart part, std::size_t received, std::string remote)
{
    while (part.more) {
        const Bytes message = co_await channel.receive();
        if (message.empty())
            throw WireError("empty message");
        part = offerPart(message, remote);
        received += part.bytes.size();
        if (received > kMaxOfferBytes) {
            logRefusal("offer", "a part that breaks the format", remote);
            throw WireError("malformed offer");
        }
    }
}

// Gives memory freed by a large offer back to the system: its description is made of many small
// blocks that the allocator would otherwise keep.
void giveBackMemory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// An answer to an offer other than accept, as the sender's failure and its last stage.
std::pair<TransferApiError, TransferStageDto> unaccepted(const Bytes &answer)
{
    WireReader r(answer.data() + 1, answer.size() - 1);
    switch (static_cast<MessageType>(answer[0])) {
    case MessageType::reject:
        return {apiError(StableErrorCode::cancelled, "the receiver rejected the transfer offer"), TransferStageDto::cancelled};
    case MessageType::expired:
        return {apiError(StableErrorCode::cancelled, "the receiver did not answer the transfer offer in time", true),
                TransferStageDto::cancelled};
    case MessageType::refuse: {
        TransferApiError refused;
        read(r, refused.code);
        read(r, refused.retryable);
        read(r, refused.message);
        refused.message = withoutOutOfOrderMark(std::move(refused.message));
        return {refused, TransferStageDto::failed};
    }
    default:
        throw WireError(unexpectedMessage(answer[0], "the receiver of the offer"));
    }
}

} // namespace

Bytes refusalMessage(StableErrorCode code, bool retryable, const std::string &text)
{
    WireWriter w;
    w.little(static_cast<std::uint8_t>(MessageType::refuse));
    write(w, code);
    write(w, retryable);
    write(w, text);
    return std::move(w.bytes);
}

// --- receiving an offer ------------------------------------------------------------------------

void PresenceEngine::watchIncomingOffers(WendPort sink)
{
    _impl->offerSinks.add(sink);
    _impl->offerSinks.publishTo(sink, List<IncomingTransferOfferDto>{});
}

void PresenceEngine::publishOffers()
{
    List<IncomingTransferOfferDto> list;
    for (const auto &pending : _impl->incoming)
        list.push_back(listed(pending->offerId, pending->offer, pending->fileCount, pending->directoryCount, pending->peer,
                              pending->expiresAtMs));
    _impl->offerSinks.publish(list);
}

asio::awaitable<void> PresenceEngine::receiveOffer(SecureChannel &channel, const PeerHello &hello, const std::string &remote,
                                                   Bytes &first, ProgressDeadline &deadline)
{
    auto &impl = *_impl;
    const std::string deviceId = deviceIdOf(hello.identityKey);
    OfferPart part = offerPart(first, remote);
    first = Bytes{};
    // Refused at the first part, before anything of the description is kept.
    std::optional<Bytes> refused = offerRefusal();
    if (!refused) {
        if (const char *why = pendingOfferLimit(deviceId, remote)) {
            logRefusal("offer", why, remote);
            refused = refusalMessage(StableErrorCode::notReady, true, "the receiver has too many pending offers");
        }
    }
    if (refused) {
        co_await channel.send(*refused);
        const std::size_t received = part.bytes.size();
        co_await skipOfferParts(channel, std::move(part), received, remote);
        co_return;
    }

    // The place is held from now on, counted in bytes as the description arrives.
    Impl::OfferPlace place{deviceId, remote, impl.standingOf(deviceId)};
    struct Hold {
        Impl &impl;
        Impl::OfferPlace &place;
        Hold(Impl &i, Impl::OfferPlace &p) : impl(i), place(p) { impl.offerPlaces.push_back(&place); }
        ~Hold()
        {
            std::erase(impl.offerPlaces, &place);
            if (place.bytes > kSmallOfferBytes)
                giveBackMemory();
        }
    } hold(impl, place);

    Bytes blob;
    for (;;) {
        if (blob.size() + part.bytes.size() > kMaxOfferBytes) {
            logRefusal("offer", "a part that breaks the format", remote);
            throw WireError("malformed offer");
        }
        if (!impl.offerBytesFit(place, part.bytes.size())) {
            logRefusal("offer", "the pending offers hold too many bytes of descriptions", remote);
            const std::size_t received = blob.size() + part.bytes.size();
            blob = Bytes{};
            place.bytes = 0;
            if (received > kSmallOfferBytes)
                giveBackMemory();
            const Bytes tooLarge = refusalMessage(StableErrorCode::notReady, true, "the receiver holds too many large pending offers");
            co_await channel.send(tooLarge);
            co_await skipOfferParts(channel, std::move(part), received, remote);
            co_return;
        }
        place.bytes += part.bytes.size();
        blob.insert(blob.end(), part.bytes.begin(), part.bytes.end());
        if (!part.more)
            break;
        part = OfferPart{};
        const Bytes message = co_await channel.receive();
        if (message.empty())
            throw WireError("empty message");
        part = offerPart(message, remote);
    }

    OfferDescription offer;
    std::optional<Bytes> malformed;
    try {
        offer = decodeOffer(blob);
    } catch (const ProtocolError &e) {
        logRefusal("offer", e.what(), remote);
        malformed = refusalMessage(StableErrorCode::protocolMismatch, false, e.what());
    }
    if (malformed) {
        co_await channel.send(*malformed);
        co_return;
    }
    if (const std::optional<Bytes> late = offerRefusal()) {
        co_await channel.send(*late);
        co_return;
    }
    const std::uint64_t ttl = offerTtlMs();
    auto pending = std::make_shared<PendingOffer>();
    pending->offerId = toHex(randomBytes(16).data(), 16);
    // The list needs the counts only: the folder's entries go, the description stays encoded.
    pending->fileCount = offer.fileCount();
    pending->directoryCount = static_cast<std::uint32_t>(offer.directories.size());
    std::vector<std::string>().swap(offer.directories);
    std::vector<OfferFile>().swap(offer.files);
    pending->offer = std::move(offer);
    blob.shrink_to_fit();
    pending->description = std::move(blob);
    place.bytes = pending->description.size();
    if (place.bytes > kSmallOfferBytes)
        giveBackMemory();
    pending->peer = peerFor(hello, remote);
    // A sender runs one transfer at a time, and while its offer waits that transfer is this
    // offer: its beacon says busy because of us. The offer's peer is described apart from it.
    pending->peer.availability = PeerAvailabilityDto::ready;
    pending->address = remote;
    pending->expiresAtMs = nowMs() + ttl;
    pending->channel = &channel;
    impl.incoming.push_back(pending);
    publishOffers();
    logInfo("收到传输请求 offerId=" + pending->offerId + " files=" + std::to_string(pending->fileCount));

    co_await waitForDecision(channel, pending, std::chrono::milliseconds(ttl), deadline);
    const bool accepted = co_await answerDecision(channel, pending);
    if (accepted)
        startReceiving(channel, hello, *pending);
    // Other holders of the offer (a timer's handler) may outlive this; its description goes now.
    pending->description = Bytes{};
}

// The refusal an offer is answered with at once because of this device's state, or none.
std::optional<Bytes> PresenceEngine::offerRefusal() const
{
    auto &sessions = Engines::instance().sessions;
    auto session = sessions.find(_sessionId);
    if (_impl->disposed || session == sessions.end() || session->second->disposed())
        return refusalMessage(StableErrorCode::notReady, true, "the receiver is shutting down");
    if (!_impl->receiveEnabled)
        return refusalMessage(StableErrorCode::notReady, false, "the receiver does not accept transfers");
    if (session->second->busy())
        return refusalMessage(StableErrorCode::notReady, true, "the receiver is busy with another transfer");
    return std::nullopt;
}

bool PresenceEngine::Impl::offerBytesFit(const OfferPlace &place, std::size_t more) const
{
    if (place.bytes + more <= kSmallOfferBytes)
        return true;
    std::size_t all = 0;
    std::size_t ofStrangers = 0;
    for (const OfferPlace *other : offerPlaces) {
        all += other->bytes;
        if (other->standing != Standing::known)
            ofStrangers += other->bytes;
    }
    if (all + more > kMaxPendingOfferBytes)
        return false;
    return place.standing == Standing::known || ofStrangers + more <= kMaxStrangerOfferBytes;
}

// The connection waits for the answer. Anything the sender says meanwhile, or its leaving,
// withdraws the offer; an answer or the expiry cancels this read. The offer leaves the list.
asio::awaitable<void> PresenceEngine::waitForDecision(SecureChannel &channel, std::shared_ptr<PendingOffer> pending,
                                                      std::chrono::milliseconds ttl, ProgressDeadline &deadline)
{
    asio::steady_timer expiry(co_await asio::this_coro::executor);
    expiry.expires_after(ttl);
    expiry.async_wait([pending](boost::system::error_code ec) {
        if (!ec && pending->decision == PendingOffer::Decision::none)
            pending->decide(PendingOffer::Decision::expire);
    });
    deadline.disarm();
    channel.setOperationTimeout({});
    try {
        co_await channel.receive();
    } catch (const std::exception &) {
    }
    channel.setOperationTimeout(kIdleTimeout);
    expiry.cancel();
    pending->channel = nullptr;
    if (std::erase(_impl->incoming, pending) > 0 && !_impl->disposed)
        publishOffers();
}

// Tells the sender the decision; true once it has been told that its offer is accepted.
asio::awaitable<bool> PresenceEngine::answerDecision(SecureChannel &channel, std::shared_ptr<PendingOffer> pending)
{
    switch (pending->decision) {
    case PendingOffer::Decision::none:
        co_return false;
    case PendingOffer::Decision::expire: {
        logInfo("传输请求已过期 offerId=" + pending->offerId);
        const Bytes expired = typed(MessageType::expired);
        co_await channel.send(expired);
        co_return false;
    }
    case PendingOffer::Decision::reject:
        try {
            const Bytes reject = typed(MessageType::reject);
            co_await channel.send(reject);
        } catch (const std::exception &) {
        }
        Runtime::instance().replySuccess(pending->reply, Unit{});
        co_return false;
    case PendingOffer::Decision::accept:
        break;
    }
    auto &sessions = Engines::instance().sessions;
    if (!_impl->disposed && sessions.count(_sessionId)) {
        try {
            WireWriter accept;
            accept.little(static_cast<std::uint8_t>(MessageType::accept));
            write(accept, pending->offer.resumeRequested);
            accept.little(kTransferVersion);
            co_await channel.send(accept.bytes);
            co_return true;
        } catch (const std::exception &) {
        }
    }
    Runtime::instance().replyError(pending->reply, apiError(StableErrorCode::cancelled, "the sender withdrew the transfer offer"));
    if (auto session = sessions.find(_sessionId); session != sessions.end())
        session->second->end(pending->activity);
    co_return false;
}

// Hands the accepted offer's connection to a receiving worker.
void PresenceEngine::startReceiving(SecureChannel &channel, const PeerHello &hello, PendingOffer &pending)
{
    auto activity = pending.activity;
    auto &sessions = Engines::instance().sessions;
    const auto session = sessions.find(_sessionId);
    if (session == sessions.end()) {
        Runtime::instance().replyError(pending.reply, apiError(StableErrorCode::disposed, "the transfer session was disposed"));
        return;
    }
    try {
        TransferWorker::Setup setup;
        setup.direction = TransferWorker::Direction::receive;
        setup.sessionId = _sessionId;
        setup.presenceId = _id;
        setup.keys = channel.keys();
        setup.offer = decodeOffer(pending.description); // checked when it arrived
        setup.resume = pending.offer.resumeRequested;
        setup.callback = pending.lease;
        setup.destinationToken = pending.destinationToken;
        setup.commitProfile = pending.commitProfile;
        setup.peerDeviceId = deviceIdOf(hello.identityKey);
        setup.feed = std::make_shared<SnapshotFeed>(_sessionId, setup.offer.sizeBytes, setup.offer.fileCount());
        setup.feed->startTicker();
        setup.feed->stage(TransferStageDto::connecting);
        setup.fd = takeDescriptor(channel.socket());
        startWorker(std::make_shared<TransferWorker>(std::move(setup)), activity, session->second);
        logInfo("开始接收 offerId=" + pending.offerId + " resume=" + (pending.offer.resumeRequested ? "true" : "false"));
        Runtime::instance().replySuccess(pending.reply, capability(pending.offer.transferId, hello.tcpPort));
    } catch (const std::exception &e) {
        Runtime::instance().replyError(pending.reply, apiError(StableErrorCode::internal, e.what()));
        session->second->end(activity);
    }
}

// Runs the worker of `activity`; the session's activity ends when the worker has.
void PresenceEngine::startWorker(const std::shared_ptr<TransferWorker> &worker,
                                 const std::shared_ptr<SessionEngine::Activity> &activity,
                                 const std::shared_ptr<SessionEngine> &session)
{
    activity->worker = worker;
    std::weak_ptr<SessionEngine> weakSession = session;
    worker->start([weakSession, activity] {
        if (auto s = weakSession.lock())
            s->end(activity);
    });
    if (activity->cancelRequested)
        worker->cancel();
}

const char *PresenceEngine::pendingOfferLimit(const std::string &deviceId, const std::string &address) const
{
    const auto &places = _impl->offerPlaces;
    const auto count = [&](auto &&counted) { return static_cast<std::size_t>(std::count_if(places.begin(), places.end(), counted)); };
    if (count([&](const Impl::OfferPlace *p) { return p->deviceId == deviceId; }) >= kMaxPendingOffersPerDevice)
        return "too many pending offers of one device";
    const Impl::Standing standing = _impl->standingOf(deviceId);
    if (standing == Impl::Standing::known)
        return nullptr; // known here: only its own offers count
    const std::size_t ofPool = count([&](const Impl::OfferPlace *p) { return p->standing == standing; });
    const std::size_t ofAddress = count([&](const Impl::OfferPlace *p) { return p->standing == standing && p->address == address; });
    const bool listed = standing == Impl::Standing::listed;
    const bool addressOfOthers = std::any_of(places.begin(), places.end(), [&](const Impl::OfferPlace *p) {
        return p->standing == standing && p->address == address && p->deviceId != deviceId;
    });
    if (listed && !addressOfOthers && ofPool < kMaxPendingOffers + kOfferPlacesForSeniorDevices) {
        // A pool full of strangers listed after this device does not keep it out: from an address
        // where no other device holds a place, it takes one of the places beyond the pool when it
        // ranks before one of those holding it, as in the nearby list. So throwaway keys that fill
        // the pool from many addresses shut out only devices newer than they.
        const auto rank = _impl->rankOf(deviceId);
        const bool senior = std::any_of(places.begin(), places.end(), [&](const Impl::OfferPlace *p) {
            return p->standing == Impl::Standing::listed && rank < _impl->rankOf(p->deviceId);
        });
        if (senior)
            return nullptr;
    }
    if (ofAddress >= kMaxPendingOffersPerAddress)
        return listed ? "too many pending offers from one address of devices listed nearby"
                      : "too many pending offers from one address of devices not listed nearby";
    if (ofPool >= kMaxPendingOffers)
        return listed ? "too many pending offers of devices listed nearby and not known here"
                      : "too many pending offers of devices not listed nearby";
    if (ofAddress > 0 && ofPool >= kMaxPendingOffers - kOfferPlacesKeptForNewAddresses)
        return listed ? "too many pending offers of devices listed nearby: the last places are kept for other addresses"
                      : "too many pending offers of devices not listed nearby: the last places are kept for other addresses";
    return nullptr;
}

void PresenceEngine::acceptOffer(acceptOfferArgs args, WendPort reply)
{
    // The call-back handed over with this call belongs to the transfer it starts, if any.
    auto lease = std::make_shared<CallbackLease>(static_cast<std::intptr_t>(args.callback.handle));
    auto pending = _impl->waitingOffer(args.offerId);
    if (args.destinationToken.empty())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the destination token is empty"));
    auto session = Engines::instance().session(_sessionId);
    if (session->busy())
        throw ApiFailure(apiError(StableErrorCode::notReady, "a transfer is already running on this device", true));
    pending->activity = std::make_shared<SessionEngine::Activity>();
    pending->activity->presenceId = _id;
    session->begin(pending->activity);
    pending->reply = reply;
    pending->destinationToken = args.destinationToken;
    pending->commitProfile = args.commitProfile;
    pending->lease = std::move(lease);
    _impl->markKnown(pending->peer.deviceId);
    pending->decide(PendingOffer::Decision::accept);
}

void PresenceEngine::rejectOffer(rejectOfferArgs args, WendPort reply)
{
    auto pending = _impl->waitingOffer(args.offerId);
    pending->reply = reply;
    pending->decide(PendingOffer::Decision::reject);
}

std::shared_ptr<PresenceEngine::PendingOffer> PresenceEngine::Impl::waitingOffer(const std::string &offerId) const
{
    if (disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    auto it = std::find_if(incoming.begin(), incoming.end(), [&](const auto &pending) {
        return pending->offerId == offerId && pending->decision == PendingOffer::Decision::none;
    });
    if (it == incoming.end())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "no such offer"));
    return *it;
}

// --- sending an offer --------------------------------------------------------------------------

void PresenceEngine::sendOffer(sendOfferArgs args, WendPort reply)
{
    auto &impl = *_impl;
    if (impl.disposed)
        throw ApiFailure(apiError(StableErrorCode::disposed, "presence engine disposed"));
    if (!impl.started)
        throw ApiFailure(apiError(StableErrorCode::notReady, "presence is not running"));
    auto context = std::make_shared<OfferContext>();
    context->offer = offerFrom(args);
    if (args.sourceToken.empty())
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the source token is empty"));
    boost::system::error_code ec;
    context->address = asio::ip::make_address(args.peer.endpointHost, ec);
    if (ec || args.peer.endpointPort == 0)
        throw ApiFailure(apiError(StableErrorCode::invalidInput, "the peer has no usable endpoint"));
    auto session = Engines::instance().session(_sessionId);
    if (session->busy())
        throw ApiFailure(apiError(StableErrorCode::notReady, "a transfer is already running on this device", true));

    auto outgoing = std::make_shared<OutgoingOffer>();
    context->args = std::move(args);
    context->reply = reply;
    context->activity = std::make_shared<SessionEngine::Activity>();
    context->activity->presenceId = _id;
    std::weak_ptr<OutgoingOffer> weakOutgoing = outgoing;
    context->activity->cancelOffer = [weakOutgoing] {
        if (auto o = weakOutgoing.lock())
            o->withdraw(StableErrorCode::cancelled, "the sender withdrew the transfer offer", false);
    };
    impl.outgoing = outgoing;
    session->begin(context->activity);
    context->feed = std::make_shared<SnapshotFeed>(_sessionId, context->offer.sizeBytes, context->offer.fileCount());
    context->feed->startTicker();
    context->feed->stage(TransferStageDto::connecting);

    auto self = shared_from_this();
    asio::co_spawn(
        Runtime::instance().io(),
        [self, context, outgoing]() -> asio::awaitable<void> { co_await self->makeOffer(context, outgoing); },
        asio::detached);
}

// Connects, sends the offer and waits for the answer; on accept the connection goes to a
// sending worker, otherwise the offer ends with the receiver's answer or what went wrong.
asio::awaitable<void> PresenceEngine::makeOffer(std::shared_ptr<OfferContext> context, std::shared_ptr<OutgoingOffer> outgoing)
{
    std::optional<TransferApiError> failure;
    TransferStageDto failedStage = TransferStageDto::failed;
    try {
        SecureChannel channel{tcp::socket(Runtime::instance().io())};
        outgoing->channel = &channel;
        Impl::OpenSocket open(*_impl, channel.socket());
        struct Forget {
            OutgoingOffer &outgoing;
            ~Forget() { outgoing.channel = nullptr; }
        } forget{*outgoing};
        const auto &peer = context->args.peer;
        co_await connectTo(channel, tcp::endpoint(context->address, peer.endpointPort), peer.deviceId);
        co_await sendOfferParts(channel, encodeOffer(context->offer));

        channel.setOperationTimeout(kAnswerTimeout);
        const Bytes answer = co_await channel.receive();
        if (answer.empty())
            throw WireError("empty answer");
        if (static_cast<MessageType>(answer[0]) == MessageType::accept) {
            WireReader r(answer.data() + 1, answer.size() - 1);
            bool resume = false;
            read(r, resume);
            // A receiver of version 1 says no more.
            const std::uint8_t version = r.atEnd() ? 1 : r.little<std::uint8_t>();
            startSending(channel, *context, outgoing, resume, version);
            co_return;
        }
        std::tie(failure, failedStage) = unaccepted(answer);
    } catch (const ApiFailure &f) {
        failure = f.error;
    } catch (const AuthenticationFailed &e) {
        failure = apiError(StableErrorCode::authenticationFailed, e.what());
    } catch (const WireError &e) {
        failure = apiError(StableErrorCode::protocolMismatch, e.what());
    } catch (const std::exception &e) {
        failure = apiError(StableErrorCode::io, std::string("the connection to the receiver failed: ") + e.what(), true);
    }
    if (outgoing->withdrawn) {
        failure = outgoing->error;
        failedStage = failure->code == StableErrorCode::cancelled ? TransferStageDto::cancelled : TransferStageDto::failed;
    }
    if (_impl->outgoing == outgoing)
        _impl->outgoing.reset();
    failure->tokenConsumed = false;
    context->feed->finish(failedStage, TransferFailureDto{failure->code, failure->retryable, failure->message}, failure->message);
    if (auto it = Engines::instance().sessions.find(_sessionId); it != Engines::instance().sessions.end())
        it->second->end(context->activity);
    Runtime::instance().replyError(context->reply, *failure);
}

// Hands the accepted offer's connection to a sending worker.
void PresenceEngine::startSending(SecureChannel &channel, OfferContext &context, const std::shared_ptr<OutgoingOffer> &outgoing,
                                  bool resume, std::uint8_t peerVersion)
{
    TransferWorker::Setup setup;
    setup.direction = TransferWorker::Direction::send;
    setup.sessionId = _sessionId;
    setup.presenceId = _id;
    setup.keys = channel.keys();
    setup.offer = context.offer;
    setup.resume = resume && context.offer.resumeRequested;
    setup.peerReportsWork = peerVersion >= 2;
    setup.callback = _impl->callbackLease;
    setup.feed = context.feed;
    setup.sourceToken = context.args.sourceToken;
    setup.fd = takeDescriptor(channel.socket());
    auto activity = context.activity;
    activity->cancelOffer = nullptr;
    if (_impl->outgoing == outgoing)
        _impl->outgoing.reset();
    std::shared_ptr<SessionEngine> session;
    if (auto it = Engines::instance().sessions.find(_sessionId); it != Engines::instance().sessions.end())
        session = it->second;
    startWorker(std::make_shared<TransferWorker>(std::move(setup)), activity, session);
    logInfo("传输请求已被接受 transferId=" + context.offer.transferId);
    Runtime::instance().replySuccess(context.reply, capability(context.offer.transferId, context.args.peer.endpointPort));
}

void PresenceEngine::cancelOutgoingOffer()
{
    if (_impl->outgoing)
        _impl->outgoing->withdraw(StableErrorCode::cancelled, "the sender withdrew the transfer offer", false);
}

} // namespace wend
