// The engine against devices that do not play by the rules: a hand-driven peer on the engine's
// own wire attacks the receiving device while a legitimate device's Quick Text and offer still
// have to get through.
#include "engine_transfer_fixture.h"
#include "hostile_peer.h"

#include "beacon.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using wend::test::HostilePeer;
using wend::test::TestIdentity;

// The scripts work on std::string while the fixture's files use QByteArray. The size is passed on
// explicitly because random bytes may contain zeros, which would cut off a string built from the
// pointer alone.
std::string randomData(qint64 size)
{
    const QByteArray bytes = randomBytes(size);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The first byte of a message is its type. An empty message gives 0, so a script can record it
// without reading past the end.
std::uint8_t typeOf(const wend::Bytes &message)
{
    return message.empty() ? 0 : message[0];
}

// Scripts record answers as raw type bytes, which lets a test compare a whole sequence, such as
// accept then failure, in one expectation.
constexpr auto kAccept = static_cast<std::uint8_t>(wend::MessageType::accept);
constexpr auto kResumePoint = static_cast<std::uint8_t>(wend::MessageType::resumePoint);
constexpr auto kCommitting = static_cast<std::uint8_t>(wend::MessageType::committing);
constexpr auto kDone = static_cast<std::uint8_t>(wend::MessageType::done);
constexpr auto kFailure = static_cast<std::uint8_t>(wend::MessageType::failure);

// Adds a hand-driven peer to the fixture's devices a and b; b is usually the one under pressure.
// Scripts run as coroutines on the peer and often capture a test's locals by reference. Such a
// test must wait for its scripts or reset the peer before those locals go out of scope.
class HostileNetwork : public EngineTransfer {
protected:
    // The base class comes first, since b must exist before its Quick Texts can be watched.
    void SetUp() override
    {
        EngineTransfer::SetUp();
        textsOfB = std::make_shared<Collected<IncomingQuickTextDto>>();
        keep.push_back(collectInto(watchIncomingQuickTexts(b->presence), textsOfB));
    }

    // The peer goes first, because its scripts may still refer to members of the fixture and talk
    // to the devices the base class takes down. The variables are cleared here so that a test left
    // early by a failed assertion does not pass its short deadlines on to the next one.
    void TearDown() override
    {
        peer.reset();
        qunsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
        qunsetenv("WEND_TRANSFER_PROGRESS_MIN_BYTES");
        EngineTransfer::TearDown();
    }

    // The host has to be a numeric address: make_address does not resolve names and throws on
    // them.
    static tcp::endpoint endpointOf(const NearbyPeerDto &to)
    {
        return tcp::endpoint(asio::ip::make_address(to.endpointHost.toStdString()), to.endpointPort);
    }
    tcp::endpoint receiver() const { return endpointOf(peerB); }
    std::string receiverId() const { return b->deviceId.toStdString(); }

    // The legitimate device reaches the receiver: its Quick Text arrives and its offer is listed.
    void expectLegitimateTrafficGetsThrough()
    {
        // Each round has its own number, so a text that arrived in an earlier round cannot satisfy
        // this wait.
        const QString text = QStringLiteral("still here %1").arg(++legitimateRounds);
        try {
            test::await(sendQuickText(a->presence, peerB, text));
        } catch (const TransferApiException &e) {
            // FAIL and the ASSERT checks below return from this helper only. The calling test goes
            // on, and is still reported as failed.
            FAIL() << "the Quick Text was refused: " << e.message().toStdString();
        }
        EXPECT_TRUE(test::spinUntil([&] {
            return std::any_of(textsOfB->items.begin(), textsOfB->items.end(),
                               [&](const IncomingQuickTextDto &t) { return t.text == text && t.peer.deviceId == a->deviceId; });
        })) << "the Quick Text arrives";

        const QString path = a->sources + QStringLiteral("/legitimate.txt");
        writeFile(path, QByteArrayLiteral("legitimate"));
        // The offer stays open until the receiver's user answers, so it is started here and its
        // state polled through sent, while the other side looks for the listing.
        auto sent = offer(*a, peerB, Offer{a->addFileSource(path), QStringLiteral("legitimate.txt"), 10});
        // Matches the device as well as the file name, because offers of hostile peers can be
        // listed at the same time.
        const auto listedFromA = [&] {
            for (const auto &o : b->currentOffers()) {
                if (o.peer.deviceId == a->deviceId && o.fileName == QStringLiteral("legitimate.txt"))
                    return std::optional<IncomingTransferOfferDto>(o);
            }
            return std::optional<IncomingTransferOfferDto>();
        };
        // Also stops when the sender already has its answer: an answer before any listing is a
        // refusal, which the next check reports with its message instead of a bare timeout.
        ASSERT_TRUE(test::spinUntil([&] { return listedFromA().has_value() || sent->done; }, 10000));
        ASSERT_FALSE(sent->done) << "the offer was refused: " << (sent->error ? sent->error->message.toStdString() : "");
        // Rejecting ends the offer without writing a file, so the downloads folder stays as it was
        // and the next round can use the same name.
        test::await(rejectOffer(b->presence, listedFromA()->offerId));
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_TRUE(sent->error);
        EXPECT_EQ(sent->error->code, StableErrorCode::cancelled) << "the receiver's answer reached the sender";
    }

    // Waits for the listed offer of `fileName` and accepts it into the downloads folder.
    void acceptListed(const QString &fileName)
    {
        // The wait only says whether the offer is there; the second search fetches its id. The
        // accept uses a new destination and b's callback, through which the snapshots arrive that
        // tests wait for later.
        ASSERT_TRUE(test::spinUntil([&] {
            for (const auto &o : b->currentOffers()) {
                if (o.fileName == fileName)
                    return true;
            }
            return false;
        }, 10000)) << "the offer of " << fileName.toStdString() << " is listed";
        for (const auto &o : b->currentOffers()) {
            if (o.fileName == fileName) {
                test::await(acceptOffer(b->presence, o.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
                return;
            }
        }
    }

    // count is the total since the peer was created, not the number still running: a test that
    // spawns a second script waits for 2. Whatever the peer recorded as a script failure is
    // reported here, so an exception inside a coroutine does not pass unnoticed.
    void waitForScripts(int count, int timeoutMs = 20000)
    {
        ASSERT_TRUE(test::spinUntil([&] { return peer->finished() >= count; }, timeoutMs)) << "the hostile scripts ended";
        for (const auto &failure : peer->failures())
            ADD_FAILURE() << "hostile script: " << failure;
    }

    // The folder fields keep their defaults. With resume set, the same transfer id refers to a
    // partial file the receiver may already hold.
    static wend::OfferDescription singleFile(const std::string &transferId, const std::string &name, std::uint64_t size,
                                             bool resume = false)
    {
        wend::OfferDescription offer;
        offer.transferId = transferId;
        offer.resumeRequested = resume;
        offer.fileName = name;
        offer.sizeBytes = size;
        return offer;
    }

    // Rebuilds the name of the receiver's partial file from the transfer id and an empty second
    // argument. The sending device does not enter into the name, so a stranger who knows the id
    // reaches the same file; who may continue it has to be decided separately.
    QString partialPath(const std::string &transferId) const
    {
        return b->downloads + QStringLiteral("/.wend-") + QString::fromStdString(wend::fileIdFor(transferId, {}))
            + QStringLiteral(".part");
    }

    // Made anew for each test. Several tests reset it early, to end scripts that refer to their
    // locals.
    std::unique_ptr<HostilePeer> peer = std::make_unique<HostilePeer>();
    std::shared_ptr<Collected<IncomingQuickTextDto>> textsOfB;
    int legitimateRounds = 0;
};

// --- a file is committed only after the transfer's own digest -----------------------------------

TEST_F(HostileNetwork, AWrongTransferDigestAfterAGoodFileEndCommitsNothing)
{
    // Three MiB and five bytes: the file does not divide evenly, so its last piece is a short one.
    const std::string data = randomData(3 * kMiB + 5);
    const std::string transferId = "11112222333344445555666677778888";
    TestIdentity sender;
    std::vector<std::uint8_t> answers;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), sender);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "photo.jpg", data.size()));
        answers.push_back(typeOf(co_await channel->receive()));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        co_await HostilePeer::sendData(*channel, data);
        const wend::Digest digest = HostilePeer::digestOf(data);
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        // A single flipped bit in the correct digest. The file end before it carried the right
        // value, so only the check at the end of the transfer can notice.
        wend::Digest wrong = digest;
        wrong[7] ^= 0x10;
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, wrong));
        answers.push_back(typeOf(co_await channel->receive()));
    });
    acceptListed(QStringLiteral("photo.jpg"));
    waitForScripts(1);
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kFailure})) << "no committing before the last check";
    const TransferSnapshotDto end = b->waitTerminal();
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::integrityFailed);
    EXPECT_FALSE(end.failure->retryable);
    // Looks at every snapshot and not only the last: a commit that was begun and then undone would
    // show here.
    for (const auto &snapshot : b->snapshots->items)
        EXPECT_NE(snapshot.stage, TransferStageDto::committing);
    // Polled because the partial file may be removed a little after the failure is reported.
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << tree(b->downloads).join(u',').toStdString();
    expectLegitimateTrafficGetsThrough();
}

// --- messages out of order ----------------------------------------------------------------------

// A sender that breaks the order of the transfer's messages fails it as a protocol mismatch whose
// text says so, which the application names apart from a version it does not speak; a message of
// a type unknown here stays a plain mismatch, and a failure the sender sends cannot claim the mark.
struct OrderCase {
    const char *name;
    // What the sender says after the accept, for a one-file offer of "hello".
    std::function<std::vector<wend::Buffer>(const wend::Digest &)> messages;
    // The code alone cannot tell the rows apart, as each of them expects a protocol mismatch; the
    // text of the failure has to.
    StableErrorCode code;
    // Whether the failure's detail must start with the out-of-order mark. False is a demand too:
    // the mark must then be missing.
    bool outOfOrder;
};
class MessagesOutOfOrder : public HostileNetwork, public ::testing::WithParamInterface<OrderCase> {};

using Messages = std::vector<wend::Buffer>;

// Builds a message byte by byte, the type first, for payloads and types the regular encoders do
// not produce.
wend::Buffer bare(std::initializer_list<std::uint8_t> bytes)
{
    return wend::Buffer(bytes.begin(), bytes.end());
}

// The digest passed to each row is the right one for the offered five bytes, so an end message
// fails for its place in the sequence and not for its content. The script is waited for before the
// locals it captures go away.
TEST_P(MessagesOutOfOrder, FailTheTransferWithATextOfTheirOwn)
{
    const OrderCase &c = GetParam();
    const std::string transferId = "99990000aaaabbbbccccddddeeeeffff";
    const wend::Digest digest = HostilePeer::digestOf("hello");
    TestIdentity sender;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), sender);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "order.txt", 5));
        co_await channel->receive(); // the accept
        // Messages go out without waiting for a reaction, so the receiver may fail on the first
        // while the next is under way.
        for (wend::Buffer &message : c.messages(digest))
            co_await HostilePeer::send(*channel, std::move(message));
        try {
            co_await channel->receive(); // the receiver's failure, unless it just closes
        } catch (const std::exception &) {
        }
    });
    acceptListed(QStringLiteral("order.txt"));
    waitForScripts(1);
    const TransferSnapshotDto end = b->waitTerminal();
    EXPECT_EQ(end.stage, TransferStageDto::failed) << c.name;
    // The detail is optional, so it must be known to exist before it is dereferenced below.
    ASSERT_TRUE(end.failure && end.failure->detail) << c.name;
    EXPECT_EQ(end.failure->code, c.code) << c.name;
    // Compares the presence of the mark with the flag, so a row that expects none fails when the
    // mark turns up.
    EXPECT_EQ(end.failure->detail->startsWith(QStringLiteral("peer_out_of_order: ")), c.outOfOrder)
        << c.name << ": " << end.failure->detail->toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << c.name;
}

// The first five rows use known message types at the wrong moment and must get the mark. Type 99
// must not, because the receiver does not know it at all and cannot say that it came out of order.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagesOutOfOrder,
    ::testing::Values(
        OrderCase{"data before any file", [](const wend::Digest &) { return Messages{bare({22, 'h', 'e', 'l', 'l', 'o'})}; },
                  StableErrorCode::protocolMismatch, true},
        OrderCase{"a file begun twice",
                  [](const wend::Digest &) { return Messages{wend::encodeFileBegin(0), wend::encodeFileBegin(0)}; },
                  StableErrorCode::protocolMismatch, true},
        OrderCase{"a file ended that was not begun",
                  [](const wend::Digest &d) { return Messages{wend::encodeFileEnd({0, d})}; },
                  StableErrorCode::protocolMismatch, true},
        OrderCase{"the transfer ended before its file",
                  [](const wend::Digest &d) { return Messages{wend::encodeDigestMessage(wend::MessageType::transferEnd, d)}; },
                  StableErrorCode::protocolMismatch, true},
        OrderCase{"a receiver's message from the sender", [](const wend::Digest &) { return Messages{bare({kAccept, 0})}; },
                  StableErrorCode::protocolMismatch, true},
        OrderCase{"a message of a type unknown here", [](const wend::Digest &) { return Messages{bare({99, 1, 2})}; },
                  StableErrorCode::protocolMismatch, false},
        OrderCase{"the sender's own failure claiming the mark",
                  [](const wend::Digest &) {
                      // A well-formed failure whose own text begins with the mark. The receiver's
                      // detail must not begin with it, or a peer could make its words look like
                      // the receiver's finding.
                      return Messages{wend::encodeFailure(
                          {wend::StableErrorCode::protocolMismatch, false, "peer_out_of_order: it was you"})};
                  },
                  StableErrorCode::protocolMismatch, false}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The same from a receiver that answers a Quick Text or an offer with a message that is no answer.
struct AnswerOrderCase {
    const char *name;
    bool offer;
    std::vector<std::uint8_t> answer; // a quickTextAck of "other" when empty
    bool outOfOrder;
};
class AnswersOutOfOrder : public HostileNetwork, public ::testing::WithParamInterface<AnswerOrderCase> {};

TEST_P(AnswersOutOfOrder, AreAProtocolMismatchThatSaysSo)
{
    // The roles are reversed: the script is the server, and device a dials a hand-made peer
    // record, so neither discovery nor b takes part in the exchange.
    const AnswerOrderCase &c = GetParam();
    TestIdentity server;
    // Port 0 lets the system pick a free port, which is read back below. The acceptor listens as
    // soon as it is constructed, so a may connect before the script has started to accept.
    auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    NearbyPeerDto target;
    target.deviceId = QString::fromStdString(server.deviceId());
    target.displayName = QStringLiteral("Disorderly");
    // The key comes from the server's own hello, so the handshake succeeds and the answer after it
    // is the only thing out of place.
    target.publicKey = QByteArray(reinterpret_cast<const char *>(server.hello("").identityKey.data()), 32);
    target.endpointHost = QStringLiteral("127.0.0.1");
    target.endpointPort = acceptor->local_endpoint().port();
    wend::Buffer answer(c.answer.begin(), c.answer.end());
    // An empty answer in the table stands for an acknowledgement of the request id "other", which
    // is not the id of the text that was sent.
    if (answer.empty()) {
        wend::WireWriter ack;
        ack.little(static_cast<std::uint8_t>(wend::MessageType::quickTextAck));
        write(ack, std::string("other"));
        answer.assign(ack.bytes.begin(), ack.bytes.end());
    }
    peer->spawn([&, acceptor, answer]() -> asio::awaitable<void> {
        auto channel = std::make_shared<wend::SecureChannel>(co_await acceptor->async_accept(asio::use_awaitable));
        co_await channel->acceptHandshake(server.hello("Disorderly"), server.signer());
        co_await channel->receive(); // the text, or the offer's only part
        co_await HostilePeer::send(*channel, answer);
        // Keeps the connection open after the script returns, so that the sender judges the answer
        // and not a lost link.
        peer->hold(channel);
    });
    // An offer reports its error through the polled object, a Quick Text by an exception. Both end
    // up in this one optional and share the checks below.
    std::optional<TransferApiError> error;
    if (c.offer) {
        const QString path = a->sources + QStringLiteral("/disorder.txt");
        writeFile(path, QByteArrayLiteral("disorder"));
        auto sent = offer(*a, target, Offer{a->addFileSource(path), QStringLiteral("disorder.txt"), 8});
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000)) << c.name;
        error = sent->error;
    } else {
        try {
            test::await(sendQuickText(a->presence, target, QStringLiteral("to a disorderly receiver")));
        } catch (const TransferApiException &e) {
            error = e.error();
        }
    }
    ASSERT_TRUE(error) << c.name << ": the send failed";
    EXPECT_EQ(error->code, StableErrorCode::protocolMismatch) << c.name;
    EXPECT_EQ(error->message.startsWith(QStringLiteral("peer_out_of_order: ")), c.outOfOrder)
        << c.name << ": " << error->message.toStdString();
    waitForScripts(1);
    // The acceptor is bound to the peer's io context and therefore has to be released before the
    // peer.
    acceptor.reset();
    peer.reset();
}

// An acknowledgement for another text counts as out of order just like an accept. An unknown type
// again gets no mark, as on the receiving side.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswersOutOfOrder,
    ::testing::Values(AnswerOrderCase{"a Quick Text answered with an accept", false, {kAccept, 0}, true},
                      AnswerOrderCase{"a Quick Text acknowledged for another text", false, {}, true},
                      AnswerOrderCase{"an offer answered with a Quick Text acknowledgement", true, {}, true},
                      AnswerOrderCase{"an offer answered with a type unknown here", true, {99}, false}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The real host removes the staging folder, with the member already committed into it, when a
// later member does not match its digest.
TEST_F(HostileNetwork, AFolderMemberWithAWrongDigestLeavesNoStagingFolder)
{
    // The two members differ in length, so mixing up their sizes or their data would not go
    // unnoticed.
    const std::string one = randomData(64);
    const std::string two = randomData(80);
    wend::OfferDescription folder;
    folder.transferId = "cccc2222333344445555666677778888";
    folder.fileName = "Docs";
    folder.isFolder = true;
    folder.files = {{"one.txt", one.size()}, {"two.txt", two.size()}};
    // The total matches the members, 64 + 80 = 144, which leaves the second digest as the only
    // thing wrong with this transfer.
    folder.sizeBytes = one.size() + two.size();
    TestIdentity sender;
    std::vector<std::uint8_t> answers;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), sender);
        co_await HostilePeer::sendOffer(*channel, folder);
        answers.push_back(typeOf(co_await channel->receive()));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        co_await HostilePeer::sendData(*channel, one);
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, HostilePeer::digestOf(one)}));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(1));
        co_await HostilePeer::sendData(*channel, two);
        wend::Digest wrong = HostilePeer::digestOf(two);
        // One flipped bit in the second member's digest. The first member has passed its check by
        // then, so the failure meets a half-filled staging folder.
        wrong[0] ^= 0x01;
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({1, wrong}));
        answers.push_back(typeOf(co_await channel->receive()));
    });
    acceptListed(QStringLiteral("Docs"));
    waitForScripts(1);
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kFailure}));
    const TransferSnapshotDto end = b->waitTerminal();
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::integrityFailed);
    EXPECT_FALSE(end.failure->retryable);
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << tree(b->downloads).join(u',').toStdString();
}

// Two connections share one transfer id. The first delivers the whole file and its end but not the
// end of the transfer, so a full-size partial remains. The second asks to resume, learns that
// everything is held and sends only the two end messages.
TEST_F(HostileNetwork, ALinkLostBeforeTheTransferEndResumesIntoOneFile)
{
    const std::string data = randomData(2 * kMiB + 77);
    const std::string transferId = "aaaa2222333344445555666677778888";
    const wend::Digest digest = HostilePeer::digestOf(data);
    TestIdentity sender;
    std::atomic<bool> fileEnded{false};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), sender);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "movie.mp4", data.size()));
        co_await channel->receive();
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        co_await HostilePeer::sendData(*channel, data);
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        // The script stays until the test has seen the file counted as complete. Leaving earlier
        // could cut the link before the file's digest was checked, which is a different case.
        while (!fileEnded)
            co_await HostilePeer::sleep(std::chrono::milliseconds(10));
        co_await HostilePeer::leave(*channel); // gone before the transfer end
    });
    acceptListed(QStringLiteral("movie.mp4"));
    // The receiver has checked the file's own digest when it counts the file as complete.
    ASSERT_TRUE(test::spinUntil([&] { return !b->snapshots->items.isEmpty() && b->snapshots->items.last().completedFiles == 1; }, 10000));
    fileEnded = true;
    waitForScripts(1);
    const TransferSnapshotDto cut = b->waitTerminal();
    ASSERT_TRUE(cut.failure);
    EXPECT_EQ(cut.failure->code, StableErrorCode::networkChanged);
    EXPECT_TRUE(cut.failure->retryable);
    ASSERT_TRUE(test::spinUntil([&] { return tree(b->downloads).size() == 1; }));
    // The only entry is the partial file under its hidden name; the final name does not exist
    // before the transfer end.
    EXPECT_EQ(tree(b->downloads), QStringList{QFileInfo(partialPath(transferId)).fileName()}) << "nothing committed yet";
    EXPECT_EQ(readFile(partialPath(transferId)).size(), qint64(data.size()));

    // The same sender resumes: everything is held already, so only the ends are sent.
    const int from = b->snapshots->items.size();
    std::vector<std::uint8_t> answers;
    wend::ResumePointMessage point;
    wend::Digest doneDigest{};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), sender);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "movie.mp4", data.size(), true));
        answers.push_back(typeOf(co_await channel->receive()));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        // For a resumed transfer the receiver answers the file begin with a resume point: how many
        // bytes it holds and the digest of just those.
        const wend::Bytes resumePoint = co_await channel->receive();
        answers.push_back(typeOf(resumePoint));
        point = wend::decodeResumePoint(HostilePeer::asBuffer(resumePoint));
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        // For a single file the digest of the transfer is that of the file, so the same value
        // closes both.
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, digest));
        answers.push_back(typeOf(co_await channel->receive()));
        const wend::Bytes done = co_await channel->receive();
        answers.push_back(typeOf(done));
        doneDigest = wend::decodeDigestMessage(HostilePeer::asBuffer(done));
    });
    acceptListed(QStringLiteral("movie.mp4"));
    waitForScripts(2);
    // The sequence shows that the receiver announces the commit before it reports the result.
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kResumePoint, kCommitting, kDone}));
    EXPECT_EQ(point.held, data.size());
    EXPECT_EQ(point.digest, digest);
    EXPECT_EQ(doneDigest, digest);
    // from is the number of snapshots collected before the resume. Without it the wait would meet
    // the failed end of the first attempt again.
    EXPECT_EQ(b->waitTerminal(from).stage, TransferStageDto::completed);
    EXPECT_EQ(tree(b->downloads), QStringList{QStringLiteral("movie.mp4")}) << "no numbered duplicate";
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/movie.mp4")), QByteArray::fromStdString(data));
}

// --- partial data belongs to the device that sent it ---------------------------------------------

TEST_F(HostileNetwork, AnotherDeviceCannotResumeOrLearnAPartialFile)
{
    const std::string data = randomData(3 * kMiB + 11);
    // Two of the three MiB and eleven bytes, so the later resume has 1 MiB and 11 bytes left to
    // send.
    const std::size_t half = 2 * kMiB;
    const std::string transferId = "bbbb2222333344445555666677778888";
    // Both devices use the same transfer id below; the identity proven in the handshake is all
    // that tells them apart.
    TestIdentity owner;
    TestIdentity stranger;
    std::atomic<bool> written{false};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), owner);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "thesis.pdf", data.size()));
        co_await channel->receive();
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        co_await HostilePeer::sendData(*channel, data.substr(0, half));
        while (!written)
            co_await HostilePeer::sleep(std::chrono::milliseconds(10));
        co_await HostilePeer::leave(*channel);
    });
    acceptListed(QStringLiteral("thesis.pdf"));
    // The link goes once the receiver has written what was sent.
    ASSERT_TRUE(test::spinUntil([&] { return b->transferred() >= half; }, 10000));
    // Lets the first script leave now that the receiver has counted the bytes. A link cut earlier
    // would leave a partial of unknown length.
    written = true;
    waitForScripts(1);
    ASSERT_EQ(b->waitTerminal().failure->code, StableErrorCode::networkChanged);
    ASSERT_TRUE(test::spinUntil([&] { return readFile(partialPath(transferId)).size() == qint64(half); }));

    // The stranger knows the transfer id and asks to resume it.
    int from = b->snapshots->items.size();
    std::vector<std::uint8_t> answers;
    wend::FailureMessage refusal;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), stranger);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "thesis.pdf", data.size(), true));
        answers.push_back(typeOf(co_await channel->receive()));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        const wend::Bytes reply = co_await channel->receive();
        answers.push_back(typeOf(reply));
        // Decoded only when it is a failure. Decoding some other answer as one could throw inside
        // the script and hide the clearer comparison of types below.
        if (typeOf(reply) == kFailure)
            refusal = wend::decodeFailure(HostilePeer::asBuffer(reply));
        // Sent in spite of the refusal, to show that none of it reaches the file: the partial is
        // compared byte for byte afterwards.
        co_await HostilePeer::sendData(*channel, std::string(4096, 'X'));
    });
    acceptListed(QStringLiteral("thesis.pdf"));
    waitForScripts(2);
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kFailure})) << "no resume point for another device";
    EXPECT_EQ(refusal.code, wend::StableErrorCode::authenticationFailed);
    EXPECT_FALSE(refusal.retryable);
    const TransferSnapshotDto refused = b->waitTerminal(from);
    EXPECT_EQ(refused.stage, TransferStageDto::failed);
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).size() == 1; }));
    EXPECT_EQ(readFile(partialPath(transferId)), QByteArray::fromStdString(data.substr(0, half))) << "the partial is untouched";

    // Its own sender still resumes it.
    from = b->snapshots->items.size();
    wend::ResumePointMessage point;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), owner);
        co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "thesis.pdf", data.size(), true));
        co_await channel->receive();
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        point = wend::decodeResumePoint(HostilePeer::asBuffer(co_await channel->receive()));
        // Sends from the offset the receiver named, while the digest that follows still covers the
        // whole file.
        co_await HostilePeer::sendData(*channel, data, point.held);
        const wend::Digest digest = HostilePeer::digestOf(data);
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, digest));
        // The two remaining answers are committing and done. The script waits for both, so the
        // link does not drop during the commit.
        co_await channel->receive();
        co_await channel->receive();
    });
    acceptListed(QStringLiteral("thesis.pdf"));
    waitForScripts(3);
    EXPECT_EQ(point.held, half);
    // The digest of the held prefix, not of the whole file, lets a sender check that its source
    // still begins with the same bytes.
    EXPECT_EQ(point.digest, HostilePeer::digestOf(data, half));
    EXPECT_EQ(b->waitTerminal(from).stage, TransferStageDto::completed);
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/thesis.pdf")), QByteArray::fromStdString(data));
    expectLegitimateTrafficGetsThrough();
}

// --- a transfer that stops moving ends -----------------------------------------------------------

enum class Stall { senderSilent, receiverStopsReading, receiverNeverAnswers };

class StalledPeer : public HostileNetwork, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledPeer, EndsTheTransferAsARetryableNetworkChange)
{
    // Shortens the deadline to 1.5 seconds and has to be set before the transfer starts. TearDown
    // removes it again.
    qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "1500");
    TestIdentity hostile;
    // The device whose snapshots must report the end: b when the hostile side sends, a when it
    // receives.
    Device *victim = nullptr;
    const std::string data = randomData(3 * kMiB);
    if (GetParam() == Stall::senderSilent) {
        victim = b.get();
        peer->spawn([&]() -> asio::awaitable<void> {
            auto channel = co_await peer->connect(receiver(), receiverId(), hostile);
            co_await HostilePeer::sendOffer(*channel, singleFile("cccc2222333344445555666677778888", "stall.bin", data.size()));
            co_await channel->receive();
            co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
            // One of the three offered MiB, then silence on a connection that stays open. No close
            // ever tells the receiver, so it has to notice the standstill by itself.
            co_await HostilePeer::sendData(*channel, data.substr(0, kMiB));
            peer->hold(channel); // and says nothing more
        });
        acceptListed(QStringLiteral("stall.bin"));
    } else {
        // The hostile device receives: it accepts and then stops reading, or reads everything and
        // never answers.
        victim = a.get();
        // Tells the two receiving cases apart: with reads the data drains but no answer comes,
        // without it the sender's writes get stuck.
        const bool reads = GetParam() == Stall::receiverNeverAnswers;
        auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        NearbyPeerDto target;
        target.deviceId = QString::fromStdString(hostile.deviceId());
        target.displayName = QStringLiteral("Hostile");
        target.publicKey = QByteArray(reinterpret_cast<const char *>(hostile.hello("").identityKey.data()), 32);
        target.endpointHost = QStringLiteral("127.0.0.1");
        target.endpointPort = acceptor->local_endpoint().port();
        peer->spawn([&, acceptor, reads]() -> asio::awaitable<void> {
            auto channel = std::make_shared<wend::SecureChannel>(co_await acceptor->async_accept(asio::use_awaitable));
            co_await channel->acceptHandshake(hostile.hello("Hostile"), hostile.signer());
            for (;;) {
                // An offer arrives in parts. Byte 0 is the type and byte 1 says whether more
                // follow, so a 0 there marks the last one. Accepting earlier would answer an offer
                // that is not complete.
                const wend::Bytes part = co_await channel->receive();
                if (part.size() > 1 && part[1] == 0)
                    break; // the last part
            }
            const wend::Bytes accept{kAccept, 0};
            co_await channel->send(accept);
            peer->hold(channel);
            if (reads) {
                // This loop ends only with an exception, when the connection closes. The test does
                // not collect script failures, so that expected end is not reported.
                for (;;)
                    co_await channel->receive();
            }
        });
        // Much more than socket buffers are likely to take in, so a receiver that stops reading
        // brings the sender to a halt in the middle of the data.
        const QByteArray data = randomBytes(48 * kMiB);
        const QString path = a->sources + QStringLiteral("/big.bin");
        writeFile(path, data);
        auto sent = offer(*a, target, Offer{a->addFileSource(path), QStringLiteral("big.bin"), data.size()});
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        // For an offer, done without an error means that it was accepted. The transfer itself runs
        // on and is judged by the snapshots.
        ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
    }
    const TransferSnapshotDto end = victim->waitTerminal();
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged) << (end.failure->detail ? end.failure->detail->toStdString() : "");
    EXPECT_TRUE(end.failure->retryable);
    // Ends the scripts while the locals they refer to still exist. The check after it needs only
    // devices a and b.
    peer.reset();
    expectLegitimateTrafficGetsThrough();
}

INSTANTIATE_TEST_SUITE_P(Table, StalledPeer,
                         ::testing::Values(Stall::senderSilent, Stall::receiverStopsReading, Stall::receiverNeverAnswers),
                         [](const auto &info) {
                             switch (info.param) {
                             case Stall::senderSilent:
                                 return std::string("senderSilent");
                             case Stall::receiverStopsReading:
                                 return std::string("receiverStopsReading");
                             case Stall::receiverNeverAnswers:
                                 return std::string("receiverNeverAnswers");
                             }
                             return std::string();
                         });

// --- connections and offers that crowd out other devices ----------------------------------------

wend::Bytes quickTextMessage(const std::string &requestId, const std::string &text, bool trailingByte = false)
{
    // Layout: the type byte, the request id, the text and a time in eight bytes, here 1. With
    // trailingByte one more byte follows that belongs to no field.
    wend::WireWriter w;
    w.little(static_cast<std::uint8_t>(wend::MessageType::quickText));
    wend::write(w, requestId);
    wend::write(w, text);
    wend::write(w, wend::U64{1});
    if (trailingByte)
        w.little(std::uint8_t{0});
    return std::move(w.bytes);
}

// An offer part that says more is coming and carries nothing.
wend::Bytes emptyOfferPart()
{
    // Each such part is well formed but adds nothing, so a sender can go on talking without its
    // offer ever becoming complete.
    wend::WireWriter w;
    w.little(static_cast<std::uint8_t>(wend::MessageType::offer));
    wend::write(w, true);
    wend::write(w, wend::Bytes{});
    return std::move(w.bytes);
}

// Silent connections never begin a handshake. Chatty ones complete it, with sixteen identities
// from one address or one identity from eight addresses. The pending cases keep offers of eight
// identities open, from one address or from eight.
enum class Crowd { silentConnections, chattyHandshakes, oneDeviceManyAddresses, pendingOffers, pendingOffersManyAddresses };

class CrowdedReceiver : public HostileNetwork, public ::testing::WithParamInterface<Crowd> {
protected:
    // Keeps one attacking connection going: whenever it ends, it starts again.
    void keepAttacking(std::function<asio::awaitable<void>()> once)
    {
        // Exceptions are swallowed, so a refusal or a close only leads to the next attempt. The
        // pause of 50 ms keeps a script whose attempts fail at once from spinning.
        peer->spawn([once]() -> asio::awaitable<void> {
            for (;;) {
                try {
                    co_await once();
                } catch (const std::exception &) {
                }
                co_await HostilePeer::sleep(std::chrono::milliseconds(50));
            }
        });
    }

    // Held by pointer, so an identity stays where it is while the vector grows: scripts keep its
    // address. As a member it also outlasts the test body, which the scripts do too.
    std::vector<std::unique_ptr<TestIdentity>> identities;
    // Counted by the attacking scripts, which run until the peer goes away in TearDown: a member,
    // so that it outlives the test body.
    std::atomic<int> attacksEstablished{0};
};

TEST_P(CrowdedReceiver, StillHearsALegitimateDevice)
{
    // The scripts go on after this function returns, so they take copies and the raw peer pointer,
    // which stays valid until TearDown, and no references to locals.
    const std::string bId = receiverId();
    const tcp::endpoint to = receiver();
    HostilePeer *p = peer.get();
    for (int i = 0; i < 16; ++i)
        identities.push_back(std::make_unique<TestIdentity>());
    // Refers to the member, so a capture of this name reaches the member itself and stays valid
    // after the body has ended.
    std::atomic<int> &established = attacksEstablished;
    // With many set, eight addresses are used in turn, so i = 0 and i = 8 share one. Otherwise
    // every connection comes from the same address.
    const auto source = [](int i, bool many) { return many ? "127.0.0." + std::to_string(2 + i % 8) : std::string("127.0.0.2"); };
    switch (GetParam()) {
    case Crowd::silentConnections:
        for (int i = 0; i < 16; ++i) {
            keepAttacking([p, to, &established]() -> asio::awaitable<void> {
                tcp::socket socket = co_await p->rawConnect(to, "127.0.0.2");
                // Counted as soon as the connection stands, because no handshake follows here. The
                // other cases count after the handshake or after the offer has gone out.
                ++established;
                std::uint8_t byte = 0;
                co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable); // until closed
            });
        }
        break;
    case Crowd::chattyHandshakes:
    case Crowd::oneDeviceManyAddresses: {
        const bool oneDevice = GetParam() == Crowd::oneDeviceManyAddresses;
        for (int i = 0; i < 16; ++i) {
            TestIdentity *who = identities[oneDevice ? 0 : i].get();
            const std::string from = source(i, oneDevice);
            keepAttacking([p, to, bId, who, from, &established]() -> asio::awaitable<void> {
                auto channel = co_await p->connect(to, bId, *who, from);
                ++established;
                const wend::Bytes part = emptyOfferPart();
                for (;;) {
                    // One empty part every 200 ms keeps the connection busy, so being merely
                    // silent is not what could give it away.
                    co_await channel->send(part);
                    co_await HostilePeer::sleep(std::chrono::milliseconds(200));
                }
            });
        }
        break;
    }
    case Crowd::pendingOffers:
    case Crowd::pendingOffersManyAddresses: {
        const bool many = GetParam() == Crowd::pendingOffersManyAddresses;
        for (int i = 0; i < 8; ++i) {
            TestIdentity *who = identities[i].get();
            const std::string from = source(i, many);
            keepAttacking([p, to, bId, who, from, i, &established]() -> asio::awaitable<void> {
                auto channel = co_await p->connect(to, bId, *who, from);
                char id[33];
                // 32 hex digits and the terminator fill the 33 bytes. The id differs between
                // scripts but stays the same when one of them offers again.
                std::snprintf(id, sizeof id, "%032x", i + 1);
                co_await HostilePeer::sendOffer(*channel, singleFile(id, "flood-" + std::to_string(i) + ".bin", 1000));
                ++established;
                co_await channel->receive(); // an answer, the expiry or a refusal; then it offers again
            });
        }
        break;
    }
    }
    // One address holds at most four connections at once.
    const bool oneAddress = GetParam() == Crowd::silentConnections || GetParam() == Crowd::chattyHandshakes
        || GetParam() == Crowd::pendingOffers;
    // established counts successes over time and does not fall when a connection ends. Four is the
    // most one address can hold together, so more is expected only when several addresses take
    // part.
    ASSERT_TRUE(test::spinUntil([&] { return established.load() >= (oneAddress ? 4 : 8); }, 10000)) << "the attack runs";
    test::runEventsFor(300);
    if (GetParam() == Crowd::pendingOffers || GetParam() == Crowd::pendingOffersManyAddresses) {
        const int listed = static_cast<int>(b->currentOffers().size());
        EXPECT_GE(listed, 1);
        // At least one listed offer shows that strangers are heard at all. The upper bound is four
        // for a single address and eight when the offers come from eight addresses.
        EXPECT_LE(listed, GetParam() == Crowd::pendingOffers ? 4 : 8) << "one address has a share of the pending offers";
    }
    // Checked twice, since a single success might only have met a gap between two connections of
    // the crowd.
    expectLegitimateTrafficGetsThrough();
    expectLegitimateTrafficGetsThrough();
}

INSTANTIATE_TEST_SUITE_P(Table, CrowdedReceiver,
                         ::testing::Values(Crowd::silentConnections, Crowd::chattyHandshakes, Crowd::oneDeviceManyAddresses,
                                           Crowd::pendingOffers, Crowd::pendingOffersManyAddresses),
                         [](const auto &info) {
                             switch (info.param) {
                             case Crowd::silentConnections:
                                 return std::string("silentConnections");
                             case Crowd::chattyHandshakes:
                                 return std::string("chattyHandshakes");
                             case Crowd::oneDeviceManyAddresses:
                                 return std::string("oneDeviceManyAddresses");
                             case Crowd::pendingOffers:
                                 return std::string("pendingOffers");
                             case Crowd::pendingOffersManyAddresses:
                                 return std::string("pendingOffersManyAddresses");
                             }
                             return std::string();
                         });

// What keeps an authenticated connection open: only messages that achieve something.
struct IdleCase {
    const char *name;
    int repeatEveryMs; // 0: silent after the handshake
    bool newTexts;     // each message a Quick Text not seen before
    bool offerParts;   // else the same Quick Text again and again
    // Whether the connection must still answer after 2.5 seconds, about three times the idle limit
    // of 800 ms set in the test.
    bool staysOpen;
};

class IdleConnection : public HostileNetwork, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleConnection, IsClosedUnlessItMakesProgress)
{
    const IdleCase &c = GetParam();
    // Applies to the connection made below. It is removed before the final check, so the
    // legitimate device is measured under the normal limit.
    qputenv("WEND_CONNECTION_IDLE_TIMEOUT_MS", "800");
    TestIdentity who;
    std::atomic<bool> closed{false};
    std::atomic<int> acks{0};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        const auto started = std::chrono::steady_clock::now();
        try {
            for (int i = 0; std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2500); ++i) {
                // The silent case sleeps through the whole period in one pass, after which the
                // loop condition ends it and the probe below decides.
                if (c.repeatEveryMs == 0) {
                    co_await HostilePeer::sleep(std::chrono::milliseconds(2500));
                    continue;
                }
                // A row with new texts counts its request ids up, request-0, request-1 and so on,
                // so the receiver cannot take one for a repetition.
                const wend::Bytes message =
                    c.offerParts ? emptyOfferPart() : quickTextMessage(c.newTexts ? "request-" + std::to_string(i) : "request-same", "tick");
                co_await channel->send(message);
                if (!c.offerParts) {
                    // Any answer is good enough, a refusal included: about sixteen texts in 2.5
                    // seconds are more than the receiver takes from one device.
                    co_await channel->receive();
                    ++acks;
                }
                co_await HostilePeer::sleep(std::chrono::milliseconds(c.repeatEveryMs));
            }
            // Still open? One more text must be answered.
            const wend::Bytes last = quickTextMessage("request-last", "last");
            co_await channel->send(last);
            // A send into a connection the other side has closed can still succeed locally; only
            // an answer shows that it is open.
            co_await channel->receive();
        } catch (const std::exception &) {
            // A closed connection shows up as an exception from send or receive, whichever meets
            // it first.
            closed = true;
        }
    });
    waitForScripts(1, 10000);
    EXPECT_EQ(closed.load(), !c.staysOpen) << c.name;
    qunsetenv("WEND_CONNECTION_IDLE_TIMEOUT_MS");
    expectLegitimateTrafficGetsThrough();
}

INSTANTIATE_TEST_SUITE_P(Table, IdleConnection,
                         ::testing::Values(IdleCase{"silent after the handshake", 0, false, false, false},
                                           IdleCase{"empty offer parts", 150, false, true, false},
                                           IdleCase{"new Quick Texts", 150, true, false, true}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(HostileNetwork, AQuickTextWithTrailingBytesIsRefusedAndNotShown)
{
    TestIdentity who;
    std::atomic<bool> closed{false};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        // Complete and valid up to its last field, so the one surplus byte is the only reason to
        // turn it down.
        const wend::Bytes message = quickTextMessage("request-trailing", "smuggled", true);
        co_await channel->send(message);
        try {
            co_await channel->receive();
        } catch (const std::exception &) {
            closed = true;
        }
    });
    waitForScripts(1);
    EXPECT_TRUE(closed.load()) << "no acknowledgement";
    // Runs before the search on purpose: once the later, legitimate text has arrived, a text shown
    // earlier would be in the list as well.
    expectLegitimateTrafficGetsThrough();
    for (const auto &text : textsOfB->items)
        EXPECT_NE(text.text, QStringLiteral("smuggled"));
}

// The all-zero key is a point of small order: a signature of 64 zero bytes satisfies the plain
// Ed25519 equation for about one handshake transcript in four, so without the key check a device
// that holds no private key at all gets one handshake in four through.
TEST_F(HostileNetwork, AKeyNobodyHoldsGetsNoQuickTextThrough)
{
    // Supplies a well-formed hello in which only the identity key is replaced, so nothing else
    // about it gives a reason for refusal.
    TestIdentity shape;
    wend::PeerHello nobody = shape.hello("nobody");
    nobody.identityKey = wend::Bytes(32, 0);
    std::atomic<int> answered{0};
    std::atomic<int> tries{0};
    peer->spawn([&]() -> asio::awaitable<void> {
        // Ignores the transcript it is asked to sign and returns 64 zero bytes each time.
        const wend::HandshakeSigner zeros = [](wend::Bytes) -> asio::awaitable<wend::Bytes> { co_return wend::Bytes(64, 0); };
        // If one handshake in four succeeded, all 24 would still fail by chance with a probability
        // of 0.75 to the 24th, about one in a thousand.
        for (int i = 0; i < 24; ++i) {
            ++tries;
            try {
                wend::SecureChannel channel(co_await peer->rawConnect(receiver()));
                co_await channel.connectHandshake(nobody, receiverId(), zeros);
                const wend::Bytes message = quickTextMessage("forged-" + std::to_string(i), "forged");
                co_await channel.send(message);
                co_await channel.receive();
                ++answered;
            } catch (const std::exception &) {
            }
        }
    });
    waitForScripts(1, 60000);
    // Makes sure the loop ran to its end; otherwise zero answers could simply mean that nothing
    // was tried.
    EXPECT_EQ(tries.load(), 24);
    EXPECT_EQ(answered.load(), 0) << answered.load() << " of 24 connections of the zero key were answered";
    // Delivers events that are still queued, so that a forged text on its way to the listener
    // would be found below.
    test::drainEvents();
    for (const auto &text : textsOfB->items)
        EXPECT_NE(text.text, QStringLiteral("forged"));
    expectLegitimateTrafficGetsThrough();
}

// --- a server that answers with a frame longer than any the protocol allows ------------------------

struct OversizeCase {
    const char *name;
    bool inHandshake; // the server's hello is the oversized frame, else its first sealed frame
    bool offer;       // an offer is sent, else a Quick Text
};

class OversizeFrameServer : public HostileNetwork, public ::testing::WithParamInterface<OversizeCase> {};

// The length breaks the format; nothing was forged, so the sender is told so, not that the
// server failed to prove who it is.
TEST_P(OversizeFrameServer, IsAProtocolMismatch)
{
    const OversizeCase &c = GetParam();
    TestIdentity server;
    // As with the other hostile servers, the port is chosen by the system and the acceptor listens
    // before the script starts.
    auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    NearbyPeerDto target;
    target.deviceId = QString::fromStdString(server.deviceId());
    target.displayName = QStringLiteral("Oversize");
    target.publicKey = QByteArray(reinterpret_cast<const char *>(server.hello("").identityKey.data()), 32);
    target.endpointHost = QStringLiteral("127.0.0.1");
    target.endpointPort = acceptor->local_endpoint().port();
    const bool inHandshake = c.inHandshake;
    // Set once the server has handed its channel to the peer: the sender may read the oversized
    // length before the server's write has completed, and the peer must outlive that.
    auto served = std::make_shared<std::atomic<bool>>(false);
    peer->spawn([&, acceptor, inHandshake, served]() -> asio::awaitable<void> {
        auto channel = std::make_shared<wend::SecureChannel>(co_await acceptor->async_accept(asio::use_awaitable));
        if (inHandshake) {
            // Reads the client's hello straight from the socket: a little-endian length of four
            // bytes, then that many bytes. acceptHandshake is not used here, as it would answer
            // with a proper hello of its own.
            std::uint8_t header[4];
            co_await asio::async_read(channel->socket(), asio::buffer(header), asio::use_awaitable);
            std::vector<std::uint8_t> hello(header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24));
            co_await asio::async_read(channel->socket(), asio::buffer(hello), asio::use_awaitable);
        } else {
            co_await channel->acceptHandshake(server.hello("Oversize"), server.signer());
        }
        // Little-endian for 0x7fffffff, or 2147483647 bytes. No body follows, so the sender has to
        // refuse on the length alone instead of waiting for the data or reserving room for it.
        const std::uint8_t huge[4] = {0xff, 0xff, 0xff, 0x7f};
        co_await asio::async_write(channel->socket(), asio::buffer(huge), asio::use_awaitable);
        peer->hold(channel);
        *served = true;
    });
    std::optional<TransferApiError> error;
    if (c.offer) {
        const QString path = a->sources + QStringLiteral("/oversize.txt");
        writeFile(path, QByteArrayLiteral("oversize"));
        auto sent = offer(*a, target, Offer{a->addFileSource(path), QStringLiteral("oversize.txt"), 8});
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        error = sent->error;
    } else {
        try {
            test::await(sendQuickText(a->presence, target, QStringLiteral("to a hostile server")));
        } catch (const TransferApiException &e) {
            error = e.error();
        }
    }
    ASSERT_TRUE(error) << "the send failed";
    EXPECT_EQ(error->code, StableErrorCode::protocolMismatch) << error->message.toStdString();
    EXPECT_FALSE(error->retryable);
    test::spinUntil([&] { return served->load(); }, 5000);
    acceptor.reset();
    peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, OversizeFrameServer,
                         ::testing::Values(OversizeCase{"QuickTextHello", true, false}, OversizeCase{"QuickTextAnswer", false, false},
                                           OversizeCase{"OfferHello", true, true}, OversizeCase{"OfferAnswer", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- offers the receiving host could not take are refused before they are listed -----------------

struct RefusedOfferCase {
    const char *name;
    // Changes a folder offer that is otherwise consistent, so a refusal can be put down to this
    // one change.
    std::function<void(wend::OfferDescription &)> spoil;
};

class RefusedOffer : public HostileNetwork, public ::testing::WithParamInterface<RefusedOfferCase> {};

// The total equals the members, 3 + 4 = 7, and the folder "sub" is listed for the file inside it.
// The rows start from this shape and spoil it.
wend::OfferDescription folderOffer()
{
    wend::OfferDescription offer;
    offer.transferId = "dddd2222333344445555666677778888";
    offer.fileName = "Folder";
    offer.isFolder = true;
    offer.directories = {"sub"};
    offer.files = {{"sub/a.txt", 3}, {"b.txt", 4}};
    offer.sizeBytes = 7;
    return offer;
}

TEST_P(RefusedOffer, IsAnsweredWithARefusalAndNeverListed)
{
    TestIdentity who;
    wend::OfferDescription offer = folderOffer();
    GetParam().spoil(offer);
    std::uint8_t answer = 0;
    wend::TransferApiError refusal;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        co_await HostilePeer::sendOffer(*channel, offer);
        const wend::Bytes reply = co_await channel->receive();
        answer = typeOf(reply);
        // A refusal is the type byte followed by the error's fields. Only the code, the first of
        // them, is needed here.
        wend::WireReader r(reply.data() + 1, reply.size() - 1);
        wend::read(r, refusal.code);
    });
    waitForScripts(1);
    EXPECT_EQ(answer, static_cast<std::uint8_t>(wend::MessageType::refuse)) << GetParam().name;
    EXPECT_EQ(refusal.code, wend::StableErrorCode::protocolMismatch) << GetParam().name;
    // Goes through every list published so far, so an offer that was listed for just a moment
    // would be seen too.
    for (const auto &list : b->offers->items)
        EXPECT_TRUE(list.isEmpty()) << GetParam().name;
    EXPECT_TRUE(tree(b->downloads).isEmpty());
    expectLegitimateTrafficGetsThrough();
}

// 2^63, one more than the largest signed 64-bit number: it fits the wire's unsigned size but no
// signed one.
constexpr std::uint64_t kAboveSignedRange = std::uint64_t{1} << 63;

// Limits count bytes, not letters: 128 letters of two bytes are 256 bytes, one over the limit. The
// blank name also uses the no-break and the ideographic space. Rows for a single file clear the
// folder lists, and the last row adapts the other member and the total, so that the sum stays
// right and only the range is exceeded.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOffer,
    ::testing::Values(
        RefusedOfferCase{"file name dot", [](auto &o) { o.isFolder = false, o.files.clear(), o.directories.clear(), o.fileName = "."; }},
        RefusedOfferCase{"file name dot dot", [](auto &o) { o.isFolder = false, o.files.clear(), o.directories.clear(), o.fileName = ".."; }},
        RefusedOfferCase{"blank file name", [](auto &o) { o.fileName = " \t\xc2\xa0\xe3\x80\x80"; }},
        RefusedOfferCase{"backslash in the file name", [](auto &o) { o.fileName = "a\\b"; }},
        RefusedOfferCase{"file name over 255 bytes", [](auto &o) { o.fileName = std::string(256, 'n'); }},
        RefusedOfferCase{"file name of 128 two-byte letters", [](auto &o) { o.fileName = [] { std::string n; for (int i = 0; i < 128; ++i) n += "\xc3\xa9"; return n; }(); }},
        RefusedOfferCase{"segment over 255 bytes", [](auto &o) { o.files[1].relativePath = std::string(256, 's'); }},
        RefusedOfferCase{"blank segment", [](auto &o) { o.files[0].relativePath = "  /a.txt"; }},
        RefusedOfferCase{"blank directory", [](auto &o) { o.directories[0] = " "; }},
        RefusedOfferCase{"single file above the signed range", [](auto &o) { o.isFolder = false, o.files.clear(), o.directories.clear(), o.sizeBytes = kAboveSignedRange; }},
        RefusedOfferCase{"member above the signed range", [](auto &o) { o.files[0].sizeBytes = kAboveSignedRange, o.files[1].sizeBytes = 0, o.sizeBytes = kAboveSignedRange; }}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(HostileNetwork, AnOfferListCountBeyondTheCapIsRefusedBeforeItIsRead)
{
    TestIdentity who;
    // Written field by field, because the regular encoder takes its count from the list and so
    // could not announce entries that are not there.
    wend::WireWriter w;
    w.little(std::uint8_t{1});
    wend::write(w, std::string("eeee2222333344445555666677778888"));
    wend::write(w, false);
    wend::write(w, std::string("Folder"));
    wend::write(w, wend::U64{0});
    w.little(std::uint8_t{0});
    wend::write(w, true);
    // Announces 4294967280 folders and ends. Reserving room for that many before reading them
    // would ask for gigabytes.
    w.little(std::uint32_t{0xFFFFFFF0u}); // directories, none of them there
    std::uint8_t answer = 0;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        wend::WireWriter part;
        part.little(static_cast<std::uint8_t>(wend::MessageType::offer));
        // false marks this as the last part, so the receiver has the whole description and must
        // decide on it now.
        wend::write(part, false);
        wend::write(part, w.bytes);
        co_await channel->send(part.bytes);
        answer = typeOf(co_await channel->receive());
    });
    waitForScripts(1);
    EXPECT_EQ(answer, static_cast<std::uint8_t>(wend::MessageType::refuse));
    expectLegitimateTrafficGetsThrough();
}

TEST_F(HostileNetwork, AFileLargerThanTheFreeSpaceFailsBeforeAnythingIsWritten)
{
    TestIdentity who;
    const std::uint64_t huge = std::uint64_t{1} << 60; // an exbibyte: no test disk holds it
    std::vector<std::uint8_t> answers;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        co_await HostilePeer::sendOffer(*channel, singleFile("ffff2222333344445555666677778888", "huge.iso", huge));
        answers.push_back(typeOf(co_await channel->receive()));
        co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
        // The failure answers the file begin. No data has been sent by then, so the decision rests
        // on the offered size alone.
        answers.push_back(typeOf(co_await channel->receive()));
    });
    acceptListed(QStringLiteral("huge.iso"));
    waitForScripts(1);
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kFailure}));
    const TransferSnapshotDto end = b->waitTerminal();
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::fileTooLarge);
    EXPECT_NE(end.detail.value_or(QString()).indexOf(QStringLiteral("free space")), -1) << end.detail.value_or(QString()).toStdString();
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << tree(b->downloads).join(u',').toStdString();
    expectLegitimateTrafficGetsThrough();
}

// --- Quick Text that is not to be shown, and a device that sends too much of it -----------------

constexpr auto kQuickTextAck = static_cast<std::uint8_t>(wend::MessageType::quickTextAck);
constexpr auto kRefuse = static_cast<std::uint8_t>(wend::MessageType::refuse);

// The same layout as quickTextMessage, with the time left to the caller.
wend::Bytes quickTextAt(const std::string &requestId, const std::string &text, std::uint64_t timeMs)
{
    wend::WireWriter w;
    w.little(static_cast<std::uint8_t>(wend::MessageType::quickText));
    wend::write(w, requestId);
    wend::write(w, text);
    wend::write(w, wend::U64{timeMs});
    return std::move(w.bytes);
}

// A refusal's code and retryable flag.
std::pair<wend::StableErrorCode, bool> refusalOf(const wend::Bytes &answer)
{
    // Skips the type byte. The fields follow in the order code, retryable, message, and the
    // message is left unread.
    wend::WireReader r(answer.data() + 1, answer.size() - 1);
    wend::StableErrorCode code{};
    bool retryable = false;
    wend::read(r, code);
    wend::read(r, retryable);
    return {code, retryable};
}

// A refusal's message.
std::string refusalTextOf(const wend::Bytes &answer)
{
    wend::WireReader r(answer.data() + 1, answer.size() - 1);
    wend::StableErrorCode code{};
    bool retryable = false;
    wend::Text message;
    wend::read(r, code);
    wend::read(r, retryable);
    // The message is the last field, so the two before it have to be read first even though their
    // values are not used.
    wend::read(r, message);
    return message;
}

// Searches everything received since the test began, whoever sent it; tests therefore give their
// texts distinct wording.
bool shownAt(const Collected<IncomingQuickTextDto> &texts, const QString &text)
{
    return std::any_of(texts.items.begin(), texts.items.end(), [&](const IncomingQuickTextDto &t) { return t.text == text; });
}

TEST_F(HostileNetwork, AQuickTextWithATimeTheApplicationCannotShowIsRefused)
{
    struct TimeCase {
        std::uint64_t timeMs;
        bool shown;
    };
    // The limit is inclusive: 8640000000000000 is shown and one more is refused. The ordinary time
    // in the last row shows that the connection outlives two refusals. Five rows also stay within
    // the five texts a device may send at once, so none is refused for its pace.
    const std::vector<TimeCase> cases = {{1, true},
                                         {8'640'000'000'000'000ULL, true},
                                         {8'640'000'000'000'001ULL, false},
                                         {std::numeric_limits<std::uint64_t>::max(), false},
                                         {1'700'000'000'000ULL, true}};
    TestIdentity who;
    std::vector<wend::Bytes> answers;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const wend::Bytes message = quickTextAt("time-" + std::to_string(i), "at time " + std::to_string(i), cases[i].timeMs);
            co_await channel->send(message);
            answers.push_back(co_await channel->receive());
        }
    });
    waitForScripts(1);
    ASSERT_EQ(answers.size(), cases.size()) << "every text is answered on the same connection";
    // Waits for the last of the texts that must be shown. The earlier ones went out before it on
    // the same connection, so they can then be judged.
    ASSERT_TRUE(test::spinUntil([&] { return shownAt(*textsOfB, QStringLiteral("at time 4")); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QString text = QStringLiteral("at time %1").arg(i);
        EXPECT_EQ(shownAt(*textsOfB, text), cases[i].shown) << cases[i].timeMs;
        EXPECT_EQ(typeOf(answers[i]), cases[i].shown ? kQuickTextAck : kRefuse) << cases[i].timeMs;
        if (!cases[i].shown)
            EXPECT_EQ(refusalOf(answers[i]).first, wend::StableErrorCode::protocolMismatch);
    }
    expectLegitimateTrafficGetsThrough();
}

TEST_F(HostileNetwork, AFloodOfQuickTextsFromOneDeviceIsHeldToAFewASecond)
{
    TestIdentity flooder;
    int acknowledged = 0;
    std::vector<wend::Bytes> refusals;
    std::chrono::steady_clock::duration took{};
    bool laterShown = false;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), flooder);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 40; ++i) {
            const wend::Bytes message = quickTextAt("flood-" + std::to_string(i), "flood " + std::to_string(i), 1);
            co_await channel->send(message);
            // Each answer is awaited before the next text, so the pace is set by the round trip
            // and every text gets exactly one answer.
            const wend::Bytes answer = co_await channel->receive();
            if (typeOf(answer) == kQuickTextAck)
                ++acknowledged;
            else
                refusals.push_back(answer);
        }
        took = std::chrono::steady_clock::now() - start;
        // The budget grows again with time.
        co_await HostilePeer::sleep(std::chrono::milliseconds(1200));
        const wend::Bytes later = quickTextAt("flood-later", "flood later", 1);
        co_await channel->send(later);
        laterShown = typeOf(co_await channel->receive()) == kQuickTextAck;
    });
    waitForScripts(1);
    // One text per 500 ms on top of the first five, and one more for rounding. A run of 1.2
    // seconds gives 1200 / 500 = 2, plus 1, so at most 5 + 3 = 8 may be acknowledged.
    const auto grown = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 500) + 1;
    EXPECT_GE(acknowledged, 5) << "a small burst goes through";
    EXPECT_LE(acknowledged, 5 + grown) << "then a few a second, in " << took.count() << " ns";
    ASSERT_EQ(acknowledged + static_cast<int>(refusals.size()), 40);
    for (const auto &refusal : refusals) {
        ASSERT_EQ(typeOf(refusal), kRefuse);
        // The refusal is marked retryable because the limit passes with time; the text after the
        // pause shows that it does.
        EXPECT_EQ(refusalOf(refusal), std::make_pair(wend::StableErrorCode::notReady, true));
        EXPECT_EQ(refusalTextOf(refusal), "the receiver takes no more Quick Text from this device for now");
    }
    EXPECT_TRUE(laterShown) << "a text after a pause is shown again";
    ASSERT_TRUE(test::spinUntil([&] { return shownAt(*textsOfB, QStringLiteral("flood later")); }));
    const auto shownFromFlooder = std::count_if(textsOfB->items.begin(), textsOfB->items.end(), [&](const IncomingQuickTextDto &t) {
        return t.peer.deviceId == QString::fromStdString(flooder.deviceId());
    });
    // The one added is the later text. An equal count also means that no text was shown twice.
    EXPECT_EQ(shownFromFlooder, acknowledged + 1) << "only acknowledged texts reach the listener";
    // Another device's budget is its own.
    expectLegitimateTrafficGetsThrough();
}

// --- a full pool of pending handshakes ------------------------------------------------------------

// A signer that says it was asked and answers only once `now` is set: a handshake that waits in
// the receiver's pool for as long as the test wants.
asio::awaitable<wend::Bytes> signWhenReleased(std::shared_ptr<std::atomic<bool>> asked, std::shared_ptr<std::atomic<bool>> now,
                                              wend::HandshakeSigner inner, wend::Bytes message)
{
    *asked = true;
    // The arguments are taken by value, so the coroutine owns them while it is suspended, long
    // after the call that created it has returned. The flag is looked at every 5 ms.
    while (!*now)
        co_await HostilePeer::sleep(std::chrono::milliseconds(5));
    wend::Bytes signature = co_await inner(std::move(message));
    co_return signature;
}

wend::HandshakeSigner heldSigner(std::shared_ptr<std::atomic<bool>> asked, std::shared_ptr<std::atomic<bool>> now,
                                 wend::HandshakeSigner inner)
{
    // The lambda is not a coroutine itself. It hands its captures over as arguments, so the
    // suspended handshake does not depend on a closure that may be gone by then.
    return [asked, now, inner](wend::Bytes message) { return signWhenReleased(asked, now, inner, std::move(message)); };
}

// Who fills the rest of the pool, from an address of its own each: one identity whose
// handshakes all wait for its signature, connections that say nothing at all, or hellos that
// claim the device's own key (and so can never sign).
enum class PoolCrowd { oneIdentity, silent, claimsTheDevicesKey };

class FullHandshakePool : public HostileNetwork, public ::testing::WithParamInterface<PoolCrowd> {};

// A device's handshake is the oldest in the receiver's pool and the only one of its address and
// device; the crowd takes every other place, then one more of it comes. One of the crowd ends, and
// the device's handshake completes and its Quick Text is shown.
TEST_P(FullHandshakePool, EndsOneOfTheCrowdNotTheOnlyHandshakeOfADevice)
{
    const tcp::endpoint to = receiver();
    const std::string bId = receiverId();
    HostilePeer *p = peer.get();
    // Static: the scripts run until the peer goes away, after the test body.
    static TestIdentity device;
    // One identity for the whole crowd. Its handshakes are therefore many for one device, even
    // though each comes from a different address.
    static TestIdentity crowd;
    // Shared flags, because the scripts and the test body both use them and either side may finish
    // first.
    auto deviceAsked = std::make_shared<std::atomic<bool>>(false);
    auto deviceSigns = std::make_shared<std::atomic<bool>>(false);
    auto deviceTextAnswered = std::make_shared<std::atomic<bool>>(false);
    const bool claims = GetParam() == PoolCrowd::claimsTheDevicesKey;
    if (claims) {
        // The receiver has met the device at its address before: one Quick Text through.
        auto proven = std::make_shared<std::atomic<bool>>(false);
        p->spawn([p, to, bId, proven]() -> asio::awaitable<void> {
            auto channel = co_await p->connect(to, bId, device, "127.0.0.1");
            const wend::Bytes text = quickTextMessage("pool-device-before", "met before");
            co_await channel->send(text);
            co_await channel->receive();
            *proven = true;
        });
        ASSERT_TRUE(test::spinUntil([&] { return proven->load(); })) << "the device was heard before";
        // More throwaway keys than the receiver remembers devices for prove themselves from the
        // crowd's addresses meanwhile: they must not make it forget where the device was.
        auto thrown = std::make_shared<std::atomic<int>>(0);
        p->spawn([p, to, bId, thrown]() -> asio::awaitable<void> {
            for (int i = 0; i < 300; ++i) {
                TestIdentity throwaway;
                try {
                    auto channel = co_await p->connect(to, bId, throwaway, "127.0.0." + std::to_string(2 + i % 8));
                } catch (const std::exception &) {
                }
                // Counts failed attempts too, so the wait below ends after 300 tries however many
                // of them got through.
                ++*thrown;
            }
        });
        ASSERT_TRUE(test::spinUntil([&] { return thrown->load() == 300; }, 60000));
    }
    p->spawn([p, to, bId, deviceAsked, deviceSigns, deviceTextAnswered]() -> asio::awaitable<void> {
        auto channel = std::make_shared<wend::SecureChannel>(co_await p->rawConnect(to, "127.0.0.1"));
        // The hello goes out, and the handshake then stops at the signature until deviceSigns is
        // set. deviceAsked tells the test that this point has been reached.
        co_await channel->connectHandshake(device.hello("device"), bId, heldSigner(deviceAsked, deviceSigns, device.signer()));
        const wend::Bytes text = quickTextMessage("pool-device", "heard through a full pool");
        co_await channel->send(text);
        co_await channel->receive();
        *deviceTextAnswered = true;
        p->hold(channel);
    });
    // The crowd must not start before this, or the device's handshake would not be the oldest,
    // which is the position that puts it at risk.
    ASSERT_TRUE(test::spinUntil([&] { return deviceAsked->load(); })) << "the device's handshake waits in the pool";

    // One after the other, so that each is in the pool before the next comes: seven fill the
    // receiver's eight places, the eighth makes room for itself.
    constexpr int kPlaces = 8;
    const bool silent = GetParam() == PoolCrowd::silent;
    // Nobody sets this flag, so the signers of the crowd wait until their connection or the peer
    // ends.
    const auto never = std::make_shared<std::atomic<bool>>(false);
    // Every connection comes from an address of its own, so a limit per address cannot be what
    // removes one of them.
    for (int i = 0; i < kPlaces; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i);
        auto inPool = std::make_shared<std::atomic<bool>>(false);
        p->spawn([p, to, bId, from, silent, claims, inPool, never]() -> asio::awaitable<void> {
            if (silent) {
                p->hold(co_await p->rawConnect(to, from));
                *inPool = true;
                co_return;
            }
            auto channel = std::make_shared<wend::SecureChannel>(co_await p->rawConnect(to, from));
            // Held before the handshake begins, because that call does not return while the signer
            // waits.
            p->hold(channel);
            try {
                // When claiming, the hello carries the device's own identity. The signature that
                // would prove it is never given, so the receiver sees a claim and no proof.
                const TestIdentity &who = claims ? device : crowd;
                co_await channel->connectHandshake(who.hello("crowd"), bId, heldSigner(inPool, never, who.signer()));
            } catch (const std::exception &) {
                // ended to make room, or at the end of the test
            }
        });
        ASSERT_TRUE(test::spinUntil([&] { return inPool->load(); })) << "crowd connection " << i;
        // A silent connection gives no sign that the receiver took it in: a moment for that.
        if (silent)
            test::runEventsFor(100);
    }

    *deviceSigns = true;
    // The text can only go out after the handshake, so seeing it shows that the receiver kept the
    // device's place.
    EXPECT_TRUE(test::spinUntil([&] { return shownAt(*textsOfB, QStringLiteral("heard through a full pool")); }, 10000))
        << "the device's handshake completed and its Quick Text is shown";
    EXPECT_TRUE(test::spinUntil([&] { return deviceTextAnswered->load(); })) << "the device's Quick Text is answered";
    // Failures are read directly instead of through waitForScripts, since the scripts of the crowd
    // do not all end by themselves.
    for (const auto &failure : peer->failures())
        ADD_FAILURE() << "script: " << failure;
}

INSTANTIATE_TEST_SUITE_P(Table, FullHandshakePool,
                         ::testing::Values(PoolCrowd::oneIdentity, PoolCrowd::silent, PoolCrowd::claimsTheDevicesKey),
                         [](const auto &info) {
                             switch (info.param) {
                             case PoolCrowd::oneIdentity:
                                 return std::string("oneIdentity");
                             case PoolCrowd::silent:
                                 return std::string("silent");
                             case PoolCrowd::claimsTheDevicesKey:
                                 return std::string("claimsTheDevicesKey");
                             }
                             return std::string();
                         });

// --- a transfer that moves, but too little ----------------------------------------------------------

enum class Pace { senderTrickles, receiverTrickles, senderSlowButSteady };

class TransferPace : public HostileNetwork, public ::testing::WithParamInterface<Pace> {};

TEST_P(TransferPace, EndsATrickleAsARetryableNetworkChangeAndLetsASlowLinkFinish)
{
    // Half a second for 64 KiB: a trickle ends within a second, a link of 1 MiB/s carries eight
    // times what the deadline asks for.
    qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "500");
    qputenv("WEND_TRANSFER_PROGRESS_MIN_BYTES", "65536");
    TestIdentity hostile;
    Device *victim = nullptr;
    // Set only when a trickle reaches its own end, which would mean that no deadline cut it off.
    std::atomic<bool> trickleRanOut{false};
    const std::string transferId = "dddd2222333344445555666677778888";
    if (GetParam() != Pace::receiverTrickles) {
        victim = b.get();
        const bool steady = GetParam() == Pace::senderSlowButSteady;
        // The steady case needs 32 pieces of 64 KiB at 62 ms each, about two seconds or four
        // deadlines. It can only finish if the deadline starts anew with progress instead of
        // covering the whole transfer.
        const std::string data = randomData(steady ? 2 * kMiB : 1 * kMiB);
        peer->spawn([&, data, steady]() -> asio::awaitable<void> {
            auto channel = co_await peer->connect(receiver(), receiverId(), hostile);
            co_await HostilePeer::sendOffer(*channel, singleFile(transferId, "pace.bin", data.size()));
            co_await channel->receive();
            co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
            try {
                if (steady) {
                    // 64 KiB every 62 ms: about 1 MiB/s.
                    for (std::size_t pos = 0; pos < data.size(); pos += 64 * 1024) {
                        // Each piece is exactly the amount that has to move within one window, and
                        // about eight of them do.
                        co_await HostilePeer::sendData(*channel, data.substr(pos, 64 * 1024));
                        co_await HostilePeer::sleep(std::chrono::milliseconds(62));
                    }
                    const wend::Digest digest = HostilePeer::digestOf(data);
                    co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
                    co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, digest));
                    // Waits for committing and done, so that the sender does not leave while the
                    // receiver commits.
                    co_await channel->receive();
                    co_await channel->receive();
                } else {
                    // One byte every 100 ms, each a message of its own, for six seconds.
                    for (int i = 0; i < 60; ++i) {
                        // Something arrives five times in every window, so a check for mere
                        // silence would never fire. Sixty bytes in six seconds are far below the
                        // 65536 that are asked for.
                        co_await HostilePeer::sendData(*channel, data.substr(static_cast<std::size_t>(i), 1));
                        co_await HostilePeer::sleep(std::chrono::milliseconds(100));
                    }
                    trickleRanOut = true;
                }
            } catch (const std::exception &) {
                // the receiver ended the transfer and closed the connection
            }
        });
        acceptListed(QStringLiteral("pace.bin"));
    } else {
        // The hostile device receives: it accepts, reads nothing and dribbles one byte of a
        // frame every 100 ms, so that something always arrives at the sender.
        victim = a.get();
        auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        NearbyPeerDto target;
        target.deviceId = QString::fromStdString(hostile.deviceId());
        target.displayName = QStringLiteral("Hostile");
        target.publicKey = QByteArray(reinterpret_cast<const char *>(hostile.hello("").identityKey.data()), 32);
        target.endpointHost = QStringLiteral("127.0.0.1");
        target.endpointPort = acceptor->local_endpoint().port();
        peer->spawn([&, acceptor]() -> asio::awaitable<void> {
            auto channel = std::make_shared<wend::SecureChannel>(co_await acceptor->async_accept(asio::use_awaitable));
            co_await channel->acceptHandshake(hostile.hello("Hostile"), hostile.signer());
            for (;;) {
                const wend::Bytes part = co_await channel->receive();
                if (part.size() > 1 && part[1] == 0)
                    break; // the last part
            }
            const wend::Bytes accept{kAccept, 0};
            co_await channel->send(accept);
            peer->hold(channel);
            try {
                const std::uint8_t header[4] = {0xe8, 0x03, 0, 0}; // a frame of 1000 bytes, one at a time
                for (int i = 0; i < 64; ++i) {
                    // The four header bytes come first, then filler. Only 64 of the 1004 bytes are
                    // ever written, so the frame is never complete and the sender never gets a
                    // message out of it.
                    const std::uint8_t byte = i < 4 ? header[i] : 0x5a;
                    co_await asio::async_write(channel->socket(), asio::buffer(&byte, 1), asio::use_awaitable);
                    co_await HostilePeer::sleep(std::chrono::milliseconds(100));
                }
                trickleRanOut = true;
            } catch (const std::exception &) {
            }
        });
        const QByteArray data = randomBytes(48 * kMiB);
        const QString path = a->sources + QStringLiteral("/pace.bin");
        writeFile(path, data);
        auto sent = offer(*a, target, Offer{a->addFileSource(path), QStringLiteral("pace.bin"), data.size()});
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
    }
    const TransferSnapshotDto end = victim->waitTerminal();
    if (GetParam() == Pace::senderSlowButSteady) {
        EXPECT_EQ(end.stage, TransferStageDto::completed) << (end.failure && end.failure->detail ? end.failure->detail->toStdString() : "");
        EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads) == QStringList{QStringLiteral("pace.bin")}; }));
    } else {
        // Both trickles would last six seconds or more, so an end before that has to come from the
        // deadline.
        EXPECT_FALSE(trickleRanOut.load()) << "the transfer ended while the trickle still ran";
        EXPECT_EQ(end.stage, TransferStageDto::failed);
        ASSERT_TRUE(end.failure);
        EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged)
            << (end.failure->detail ? end.failure->detail->toStdString() : "");
        EXPECT_TRUE(end.failure->retryable);
    }
    // Ends any script still running before the locals it refers to go out of scope.
    peer.reset();
    expectLegitimateTrafficGetsThrough();
}

// A resume that holds nearly everything moves few bytes: the receiver hashes what it holds, the
// sender the same prefix of its source, and the receiver commits. That work is progress, and the
// deadline counts it so; only silence longer than the window ends such a transfer.
TEST_F(HostileNetwork, AResumeThatHoldsNearlyEverythingIsNotTakenForATrickle)
{
    // Each of the two pauses below lasts 700 ms and stays under this window of one second, while
    // both together exceed it. With only ten bytes of data to move, the minimum amount cannot be
    // reached, so other work has to count.
    qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "1000");
    qputenv("WEND_TRANSFER_PROGRESS_MIN_BYTES", "65536");
    TestIdentity receiverIdentity;
    const QByteArray data = randomBytes(12 * kMiB);
    const std::string bytes(data.constData(), static_cast<std::size_t>(data.size()));
    // All but the last ten bytes, so nearly the whole file lies in the part that is hashed and not
    // sent.
    const std::size_t held = bytes.size() - 10;
    auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    NearbyPeerDto target;
    target.deviceId = QString::fromStdString(receiverIdentity.deviceId());
    target.displayName = QStringLiteral("Resuming");
    target.publicKey = QByteArray(reinterpret_cast<const char *>(receiverIdentity.hello("").identityKey.data()), 32);
    target.endpointHost = QStringLiteral("127.0.0.1");
    target.endpointPort = acceptor->local_endpoint().port();
    std::vector<std::uint8_t> received;
    peer->spawn([&, acceptor]() -> asio::awaitable<void> {
        auto channel = std::make_shared<wend::SecureChannel>(co_await acceptor->async_accept(asio::use_awaitable));
        co_await channel->acceptHandshake(receiverIdentity.hello("Resuming"), receiverIdentity.signer());
        for (;;) {
            const wend::Bytes part = co_await channel->receive();
            if (part.size() > 1 && part[1] == 0)
                break;
        }
        // The 1 after the type differs from the 0 in the other scripts: this accept goes with a
        // resume, and the resume point follows once the file has begun.
        const wend::Bytes accept{kAccept, 1};
        co_await channel->send(accept);
        received.push_back(typeOf(co_await channel->receive())); // file begin
        co_await HostilePeer::sleep(std::chrono::milliseconds(700)); // hashing what it holds
        // Names the number of bytes held and the digest of exactly that prefix, which has to match
        // the sender's source for the resume to go on.
        co_await HostilePeer::send(*channel, wend::encodeResumePoint({0, held, HostilePeer::digestOf(bytes, held)}));
        for (;;) {
            const wend::Bytes m = co_await channel->receive();
            received.push_back(typeOf(m));
            // The type is recorded before the loop ends, so the transfer end is part of the
            // compared sequence.
            if (typeOf(m) == static_cast<std::uint8_t>(wend::MessageType::transferEnd))
                break;
        }
        co_await HostilePeer::sleep(std::chrono::milliseconds(700)); // committing
        // The sender expects these two in this order, and done has to repeat the digest of the
        // whole file.
        co_await HostilePeer::send(*channel, wend::encodeBare(wend::MessageType::committing));
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::done, HostilePeer::digestOf(bytes)));
        peer->hold(channel);
    });
    const QString path = a->sources + QStringLiteral("/almost.bin");
    writeFile(path, data);
    // The last two values are the transfer id and the request to resume it; without them the
    // sender would start a new transfer from the first byte.
    auto sent = offer(*a, target,
                      Offer{a->addFileSource(path), QStringLiteral("almost.bin"), data.size(),
                            std::nullopt, QStringLiteral("eeee2222333344445555666677778888"), true});
    ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
    ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
    const TransferSnapshotDto end = a->waitTerminal();
    EXPECT_EQ(end.stage, TransferStageDto::completed)
        << (end.failure && end.failure->detail ? end.failure->detail->toStdString() : "");
    waitForScripts(1);
    const auto data_ = static_cast<std::uint8_t>(wend::MessageType::data);
    const auto fileEnd = static_cast<std::uint8_t>(wend::MessageType::fileEnd);
    const auto transferEnd = static_cast<std::uint8_t>(wend::MessageType::transferEnd);
    // The ten bytes fit one data message. A sender that had ignored the resume point would show a
    // long run of them here.
    EXPECT_EQ(received, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(wend::MessageType::fileBegin), data_, fileEnd,
                                                   transferEnd}))
        << "only the ten bytes the receiver lacked were sent";
    acceptor.reset(); // before the peer's io context goes
    peer.reset();
    expectLegitimateTrafficGetsThrough();
}

INSTANTIATE_TEST_SUITE_P(Table, TransferPace,
                         ::testing::Values(Pace::senderTrickles, Pace::receiverTrickles, Pace::senderSlowButSteady),
                         [](const auto &info) {
                             switch (info.param) {
                             case Pace::senderTrickles:
                                 return std::string("senderTrickles");
                             case Pace::receiverTrickles:
                                 return std::string("receiverTrickles");
                             case Pace::senderSlowButSteady:
                                 return std::string("senderSlowButSteady");
                             }
                             return std::string();
                         });
// --- strangers that hold the places of connections and offers, descriptions too large to hold ----

// What the engine writes to standard error meanwhile (its refusals), shown again when it ends.
class LogCapture {
public:
    // Works on descriptor 2 and not on the stream, so everything written to standard error lands
    // in the file, however it is written. The flush keeps earlier output out of it, and the
    // duplicate descriptor remembers where the output went before.
    LogCapture()
    {
        std::fflush(stderr);
        _file = std::tmpfile();
        _saved = ::dup(2);
        ::dup2(::fileno(_file), 2);
    }
    ~LogCapture()
    {
        // Read while descriptor 2 still leads to the file, since text() flushes the stream first.
        // After that the old target is restored, and the captured output is printed there so that
        // it is not lost.
        const std::string logged = text();
        std::fflush(stderr);
        ::dup2(_saved, 2);
        ::close(_saved);
        std::fclose(_file);
        std::fwrite(logged.data(), 1, logged.size(), stderr);
    }
    // Can be called repeatedly while the capture goes on; each call returns everything since the
    // start.
    std::string text() const
    {
        std::fflush(stderr);
        std::string out;
        char buffer[65536];
        for (off_t at = 0;;) {
            // pread uses its own offset and leaves the file position alone. That position is
            // shared with descriptor 2, so an ordinary read would move the place where the next
            // log line is written.
            const ssize_t n = ::pread(::fileno(_file), buffer, sizeof buffer, at);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE *_file = nullptr;
    int _saved = -1;
};

wend::Bytes quickTextAck(const std::string &requestId)
{
    wend::WireWriter w;
    w.little(static_cast<std::uint8_t>(wend::MessageType::quickTextAck));
    wend::write(w, requestId);
    return std::move(w.bytes);
}

std::string requestIdOf(const wend::Bytes &quickText)
{
    // The id follows the type byte. An acknowledgement has to repeat it, as one that names another
    // text is treated as a protocol mismatch.
    wend::WireReader r(quickText.data() + 1, quickText.size() - 1);
    wend::Text requestId;
    wend::read(r, requestId);
    return requestId;
}

// Type 0 stands for no answer at all, whether the connection closed or the time ran out. Several
// tests expect just that for an offer that is waiting for the user.
struct Answer {
    std::uint8_t type = 0;
    wend::TransferApiError refusal;
};

// Only a refusal carries error fields to read. For any other type the refusal keeps its defaults.
Answer answerOf(const wend::Bytes &reply)
{
    Answer answer;
    answer.type = typeOf(reply);
    if (answer.type == static_cast<std::uint8_t>(wend::MessageType::refuse)) {
        wend::WireReader r(reply.data() + 1, reply.size() - 1);
        wend::read(r, answer.refusal.code);
        wend::read(r, answer.refusal.retryable);
        wend::read(r, answer.refusal.message);
    }
    return answer;
}

// A folder whose description is large for the few entries it has: chains of long folder names.
wend::OfferDescription bulkyFolder(const std::string &transferId, std::size_t bytes)
{
    wend::OfferDescription offer;
    offer.transferId = transferId;
    offer.fileName = "Bulky";
    offer.isFolder = true;
    const std::string segment(250, 'x');
    std::size_t size = 0;
    for (int chain = 0; size < bytes; ++chain) {
        char head[16];
        // The zero-padded number keeps the chains in ascending order, which the receiver demands
        // of a folder list.
        std::snprintf(head, sizeof head, "c%06d", chain);
        std::string path = head;
        // Every chain nests fifteen folders, each listed after its parent. Their paths are 7, 258,
        // 509 and so on up to 3521 bytes long; with four bytes for each length, one chain adds
        // 26520 bytes. 40 MiB therefore take 1582 chains, with 23730 folders.
        for (int depth = 0; depth < 15; ++depth) {
            offer.directories.push_back(path);
            size += path.size() + 4;
            path += "/" + segment;
        }
    }
    // A single file of one byte, so neither the number of files nor the amount of data can be a
    // reason to refuse.
    offer.files = {{"c000000/readme.txt", 1}};
    offer.sizeBytes = 1;
    return offer;
}

std::string transferIdFor(int n)
{
    // Pads the number to 32 hex digits: 300 becomes 12c after 29 zeros. Scripts that must not
    // collide need different numbers.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

// Shared tools for tests in which many devices compete for connections, offers and Quick Text
// budgets. Most helpers start a script and return at once; those that give back a result wait for
// it. Scripts may outlast the test body, so they are given copies, shared objects, or references
// to members only.
class CrowdingStrangers : public HostileNetwork {
protected:
    // Clears the idle limit here as well, because a failed assertion can leave a test before it
    // does so itself.
    void TearDown() override
    {
        qunsetenv("WEND_CONNECTION_IDLE_TIMEOUT_MS");
        HostileNetwork::TearDown();
    }

    // Counts from the second loopback address, so the first one is never given to a stranger.
    static std::string address(int n) { return "127.0.0." + std::to_string(2 + n); }

    // The reference stays valid when more identities are added, as each has an allocation of its
    // own. Some tests also rely on the order of creation to find one again by index.
    TestIdentity &newIdentity()
    {
        identities.push_back(std::make_unique<TestIdentity>());
        return *identities.back();
    }

    // The names of the devices B lists nearby now.
    QStringList listedNames() const
    {
        // The last published list is the current one; before the first there is nothing to read,
        // hence the empty list.
        const auto list = b->peers->items.isEmpty() ? QList<NearbyPeerDto>{} : b->peers->items.last();
        QStringList names;
        for (const auto &p : list)
            names << p.displayName;
        return names;
    }

    // `count` throwaway devices, spread over `addresses` source addresses, each holding one
    // silent connection (trying again until it has one); with `reconnect`, each connects again
    // half a second after it ended.
    void holdPlaces(int count, int addresses, bool reconnect)
    {
        const std::string bId = receiverId();
        const tcp::endpoint to = receiver();
        HostilePeer *p = peer.get();
        for (int i = 0; i < count; ++i) {
            TestIdentity *who = &newIdentity();
            // Deals the addresses out in turn: sixteen devices on four addresses make four each,
            // which is as many as one address may hold.
            const std::string from = address(i % addresses);
            peer->spawn([this, p, to, bId, who, from, reconnect]() -> asio::awaitable<void> {
                // Without reconnect, the loop ends after the first connection that lasted. With
                // it, the loop runs until the peer goes away.
                for (bool held = false; !held || reconnect;) {
                    try {
                        auto channel = co_await p->connect(to, bId, *who, from);
                        // holding counts the connections open at this moment, connected all that
                        // were ever made. Their difference is what shows strangers displacing one
                        // another.
                        ++holding;
                        ++connected;
                        const auto since = std::chrono::steady_clock::now();
                        try {
                            co_await channel->receive(); // until the receiver closes it
                        } catch (const std::exception &) {
                        }
                        // Reached whether the receive returned or threw, so holding falls for
                        // every connection that ends.
                        --holding;
                        // Closed at once: refused after its handshake, not ended to make room.
                        held = std::chrono::steady_clock::now() - since > std::chrono::milliseconds(200);
                    } catch (const std::exception &) {
                    }
                    co_await HostilePeer::sleep(std::chrono::milliseconds(500));
                }
            });
        }
    }

    // One device keeps one offer pending: whenever it is answered, it offers again.
    void keepOffering(TestIdentity &who, const std::string &from, int n)
    {
        // The number fixes the transfer id and the file name, so a renewed offer is the same as
        // before and n scripts keep at most n different ones.
        const std::string bId = receiverId();
        const tcp::endpoint to = receiver();
        HostilePeer *p = peer.get();
        TestIdentity *w = &who;
        peer->spawn([this, p, to, bId, w, from, n]() -> asio::awaitable<void> {
            for (;;) {
                try {
                    auto channel = co_await p->connect(to, bId, *w, from);
                    co_await HostilePeer::sendOffer(*channel, singleFile(transferIdFor(n), "flood-" + std::to_string(n) + ".bin", 1000));
                    // Counts offers sent in all and does not fall when one is answered.
                    ++offering;
                    co_await channel->receive();
                } catch (const std::exception &) {
                }
                // A full second between attempts, so that a refused device does not come back at
                // once and blur the counts a test is checking.
                co_await HostilePeer::sleep(std::chrono::milliseconds(1000));
            }
        });
    }

    // Sends the signed beacons of `who` from `from` every half second, so that it stays listed.
    void keepBeaconing(TestIdentity &who, const std::string &from, const std::string &name)
    {
        const std::uint16_t port = static_cast<std::uint16_t>(qEnvironmentVariableIntValue("WEND_DISCOVERY_PORT"));
        TestIdentity *w = &who;
        peer->spawn([w, from, name, port]() -> asio::awaitable<void> {
            // The counter is part of the signed body, so every beacon differs from the last and
            // needs a signature of its own.
            for (std::uint64_t counter = 1;; ++counter) {
                const wend::Bytes key = w->hello("").identityKey;
                wend::Bytes beacon = wend::beaconBody(name, wend::PeerPlatformDto::linux, wend::PeerAvailabilityDto::ready, key, 4242,
                                                      wend::Bytes(16, 7), counter);
                const wend::Bytes signature = w->sign(wend::beaconSignatureInput(beacon));
                // The signature covers the body through beaconSignatureInput and is appended after
                // it, so it must be computed before the bytes grow.
                beacon.insert(beacon.end(), signature.begin(), signature.end());
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in source{};
                source.sin_family = AF_INET;
                // Binding to this address makes it the source the receiver sees, which is how one
                // machine can appear as many devices.
                source.sin_addr.s_addr = inet_addr(from.c_str());
                ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source);
                in_addr loopback{};
                // Sends the multicast through the loopback interface, so the beacons of the
                // invented devices do not leave this machine.
                loopback.s_addr = inet_addr("127.0.0.1");
                ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
                sockaddr_in group{};
                group.sin_family = AF_INET;
                group.sin_port = htons(port);
                group.sin_addr.s_addr = inet_addr("239.255.77.21");
                ::sendto(fd, beacon.data(), beacon.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
                ::close(fd);
                co_await HostilePeer::sleep(std::chrono::milliseconds(500));
            }
        });
    }

    // The receiver's user reaches `who` once (a Quick Text to it), so that the receiver knows it.
    void receiverReaches(TestIdentity &who)
    {
        // The roles are turned round: the stranger listens and b sends. Having been chosen by the
        // receiver's own user is what sets this device apart from the strangers later on.
        auto acceptor = std::make_shared<tcp::acceptor>(peer->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        NearbyPeerDto target;
        target.deviceId = QString::fromStdString(who.deviceId());
        target.displayName = QStringLiteral("Reached");
        target.publicKey = QByteArray(reinterpret_cast<const char *>(who.hello("").identityKey.data()), 32);
        target.endpointHost = QStringLiteral("127.0.0.1");
        target.endpointPort = acceptor->local_endpoint().port();
        TestIdentity *w = &who;
        peer->spawn([acceptor, w]() -> asio::awaitable<void> {
            wend::SecureChannel channel(co_await acceptor->async_accept(asio::use_awaitable));
            co_await channel.acceptHandshake(w->hello("Reached"), w->signer());
            const wend::Bytes text = co_await channel.receive();
            // The id is taken from the text just received; with any other, b's send would fail and
            // the device would not count as reached.
            co_await HostilePeer::send(channel, HostilePeer::asBuffer(quickTextAck(requestIdOf(text))));
            co_await HostilePeer::leave(channel);
        });
        test::await(sendQuickText(b->presence, target, QStringLiteral("hello")));
    }

    // Whether a connection of `who` from `from` is admitted: its Quick Text is acknowledged. An
    // admitted connection stays open when `keep`.
    bool admitted(TestIdentity &who, const std::string &from, bool keep)
    {
        // The script holds a reference to this local, so the function waits until an outcome is
        // set. Closing the connection counts as a refusal, as does any answer other than an
        // acknowledgement.
        std::atomic<int> outcome{0}; // 1 admitted, 2 refused
        const std::string bId = receiverId();
        const tcp::endpoint to = receiver();
        HostilePeer *p = peer.get();
        TestIdentity *w = &who;
        peer->spawn([p, to, bId, w, from, keep, &outcome]() -> asio::awaitable<void> {
            auto channel = co_await p->connect(to, bId, *w, from);
            // Made of the device and the address, so two probes of one device from different
            // addresses are not taken for the same text.
            const std::string requestId = "probe-" + w->deviceId().substr(0, 8) + "-" + from;
            const wend::Bytes text = quickTextMessage(requestId, "probe");
            co_await channel->send(text);
            try {
                const wend::Bytes ack = co_await channel->receive();
                outcome = typeOf(ack) == static_cast<std::uint8_t>(wend::MessageType::quickTextAck) ? 1 : 2;
            } catch (const std::exception &) {
                outcome = 2;
            }
            // Without keep, the script drops its last reference to the channel as it ends, and the
            // place becomes free again.
            if (keep)
                p->hold(channel);
        });
        EXPECT_TRUE(test::spinUntil([&] { return outcome.load() != 0; }, 15000));
        return outcome.load() == 1;
    }

    // The receiver's answer to one Quick Text of `who` from `from`, on a connection of its own.
    Answer quickTextAnswer(TestIdentity &who, const std::string &from, const std::string &requestId)
    {
        // Shared with the script, so an answer that comes after the timeout is written to memory
        // that still exists.
        auto answer = std::make_shared<Answer>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        const std::string bId = receiverId();
        const tcp::endpoint to = receiver();
        HostilePeer *p = peer.get();
        TestIdentity *w = &who;
        peer->spawn([p, to, bId, w, from, requestId, answer, answered]() -> asio::awaitable<void> {
            try {
                auto channel = co_await p->connect(to, bId, *w, from);
                // The request id is also the text, which lets a test look up by id what was shown.
                const wend::Bytes text = quickTextMessage(requestId, requestId);
                co_await channel->send(text);
                *answer = answerOf(co_await channel->receive());
            } catch (const std::exception &) {
            }
            *answered = true;
        });
        EXPECT_TRUE(test::spinUntil([&] { return answered->load(); }, 15000)) << requestId;
        return *answer;
    }

    // Returns a count instead of failing, so each caller states how many it demands. For twenty
    // rounds the pauses add up to 16 * 550 ms = 8.8 seconds, during which the strangers keep
    // going.
    int quickTextsDelivered(int rounds)
    {
        int delivered = 0;
        for (int i = 0; i < rounds; ++i) {
            // The receiver takes a burst of five Quick Texts from one device and then two a
            // second: the rounds keep to that pace, so that only the strangers could refuse one.
            if (i >= 4)
                test::runEventsFor(550);
            try {
                test::await(sendQuickText(a->presence, peerB, QStringLiteral("round %1").arg(i)));
                ++delivered;
            } catch (const TransferApiException &) {
            }
        }
        return delivered;
    }

    // The largest number of offers listed at once, in all and from one address.
    std::pair<int, int> mostListed() const
    {
        // Looks through every list ever published and not just the current one, so a limit that
        // was exceeded for a moment is noticed. The count per address starts anew with each list.
        int all = 0;
        int fromOne = 0;
        for (const auto &list : b->offers->items) {
            all = std::max(all, static_cast<int>(list.size()));
            std::map<QString, int> perAddress;
            for (const auto &o : list)
                fromOne = std::max(fromOne, ++perAddress[o.peer.endpointHost]);
        }
        return {all, fromOne};
    }

    bool listedFile(const QString &fileName) const
    {
        const auto list = b->currentOffers();
        return std::any_of(list.begin(), list.end(), [&](const auto &o) { return o.fileName == fileName; });
    }

    // Sends an offer and waits for its answer, if one comes in time.
    Answer offerAndWait(TestIdentity &who, const std::string &from, wend::OfferDescription offer, int timeoutMs = 15000)
    {
        // Used both for offers that must be refused and for offers that must stay open: in the
        // second case no answer within the time is the expected result.
        auto answer = std::make_shared<Answer>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        const std::string bId = receiverId();
        const tcp::endpoint to = receiver();
        HostilePeer *p = peer.get();
        TestIdentity *w = &who;
        peer->spawn([p, to, bId, w, from, offer, answer, answered]() -> asio::awaitable<void> {
            auto channel = co_await p->connect(to, bId, *w, from);
            co_await HostilePeer::sendOffer(*channel, offer);
            // Keeps the connection, so an offer without an answer goes on waiting at the receiver
            // after this function has returned.
            p->hold(channel);
            try {
                *answer = answerOf(co_await channel->receive());
            } catch (const std::exception &) {
            }
            *answered = true;
        });
        // No answer in time is itself a result: the caller checks the empty answer.
        [[maybe_unused]] const bool inTime = test::spinUntil([&] { return answered->load(); }, timeoutMs);
        // Without an answer, a new empty one is returned and the shared one is left alone, since
        // the script may still write to it.
        return answered->load() ? *answer : Answer{};
    }

    // Held by pointer, so the addresses that scripts keep stay valid as the vector grows.
    std::vector<std::unique_ptr<TestIdentity>> identities;
    // Counted by scripts that run until the peer goes away in TearDown: members, so that they
    // outlive the test body.
    std::atomic<int> holding{0};
    // Compared at two moments, this tells how often the places changed hands in between.
    std::atomic<int> connected{0}; // in all, by holdPlaces
    std::atomic<int> offering{0};
};

TEST_F(CrowdingStrangers, ThrowawaysOfFourAddressesHoldingEveryConnectionDoNotShutOutANewDevice)
{
    LogCapture log;
    // Four devices on each of four addresses take all sixteen places, and each comes back half a
    // second after it was ended.
    holdPlaces(16, 4, true);
    ASSERT_TRUE(test::spinUntil([&] { return holding.load() >= 16; }, 20000)) << "the strangers hold every place";
    EXPECT_EQ(quickTextsDelivered(20), 20);
    expectLegitimateTrafficGetsThrough();
    // A stranger connects again only after its previous connection has ended, so the receiver must
    // never count two for it.
    EXPECT_EQ(log.text().find("too many connections of one device"), std::string::npos) << "no device held two connections";
}

// Throwaway keys from four addresses each send one Quick Text and go, as fast as they can, while
// the legitimate device sends its own: every new key brings a budget of its own, so strangers are
// held to a budget per address and to one for all of them together, and the device's texts all
// arrive.
TEST_F(CrowdingStrangers, QuickTextsOfThrowawayKeysAreBoundedPerAddressAndInAll)
{
    // These values are copied into the scripts, which run on while the body sends its own texts.
    const std::string bId = receiverId();
    const tcp::endpoint to = receiver();
    HostilePeer *p = peer.get();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto sent = std::make_shared<std::atomic<int>>(0);
    for (int a = 0; a < 4; ++a) {
        const std::string from = address(a);
        peer->spawn([p, to, bId, from, stop, sent]() -> asio::awaitable<void> {
            // The identity is created inside the loop, so every text comes from a key not used
            // before and a budget per device would hold nobody back.
            for (int n = 0; !*stop; ++n) {
                try {
                    TestIdentity who;
                    auto channel = co_await p->connect(to, bId, who, from);
                    const wend::Bytes text = quickTextMessage("throwaway-" + from + "-" + std::to_string(n), "throwaway " + from);
                    co_await channel->send(text);
                    co_await channel->receive();
                    // Counts every text that was answered, refusals included: it measures the
                    // pressure, not the success.
                    ++*sent;
                } catch (const std::exception &) {
                }
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::spinUntil([&] { return sent->load() >= 100; }, 10000)) << "the flood runs";
    const int delivered = quickTextsDelivered(20);
    *stop = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // stop is looked at between two attempts, so each of the four scripts first finishes the one
    // it is in.
    waitForScripts(4);

    std::map<QString, int> shownPerAddress;
    int shownInAll = 0;
    for (const IncomingQuickTextDto &t : textsOfB->items) {
        if (t.text.startsWith(QStringLiteral("throwaway "))) {
            ++shownInAll;
            // All texts of one address have the same wording, so the text itself serves as the key
            // for that address.
            ++shownPerAddress[t.text];
        }
    }
    EXPECT_GE(sent->load(), 100);
    // Ten at once and four a second for all strangers together, and one for rounding: in ten
    // seconds at most 10 + 40 + 1 = 51. Four addresses at their own limit of 5 + 20 + 1 = 26 could
    // reach 104, so this is the tighter bound.
    EXPECT_LE(shownInAll, static_cast<int>(10 + 4 * seconds) + 1) << sent->load() << " sent in " << seconds << " s";
    for (const auto &[text, shown] : shownPerAddress)
        EXPECT_LE(shown, static_cast<int>(5 + 2 * seconds) + 1) << text.toStdString();
    EXPECT_EQ(delivered, 20) << "the legitimate device's texts all arrive";
    expectLegitimateTrafficGetsThrough();
}

// Every budget that refuses a Quick Text is named to its sender, and whatever is acknowledged
// is shown: throwaway keys of one address use up that address's budget, those of further
// addresses the budget of all strangers together, and a known device is held to its own alone,
// strangers' budgets used up or not.
TEST_F(CrowdingStrangers, EachQuickTextLimitIsNamedAndEveryAcknowledgedTextIsShown)
{
    constexpr auto kAck = static_cast<std::uint8_t>(wend::MessageType::quickTextAck);
    std::vector<std::string> acked;
    std::vector<std::string> refused;
    // Sends until the first refusal, at most `most` texts; that refusal's message, or "" if none.
    auto untilRefused = [&](const std::function<TestIdentity &()> &who, const std::function<std::string(int)> &from,
                            const std::string &name, int most) {
        // who and from are asked again for every text, so a caller can bring a new key or address
        // each time. The number returned is how many texts were acknowledged before the refusal.
        for (int i = 0; i < most; ++i) {
            const std::string requestId = name + "-" + std::to_string(i);
            const Answer answer = quickTextAnswer(who(), from(i), requestId);
            if (answer.type == kAck) {
                acked.push_back(requestId);
                continue;
            }
            refused.push_back(requestId);
            EXPECT_EQ(answer.type, static_cast<std::uint8_t>(wend::MessageType::refuse)) << requestId;
            EXPECT_EQ(answer.refusal.code, wend::StableErrorCode::notReady) << requestId;
            EXPECT_TRUE(answer.refusal.retryable) << requestId;
            return std::make_pair(i, answer.refusal.message);
        }
        return std::make_pair(most, std::string());
    };

    // Throwaway keys of one address: five at once, then two a second.
    const auto [fromOne, addressLimit] = untilRefused([&]() -> TestIdentity & { return newIdentity(); },
                                                      [](int) { return address(40); }, "one-address", 10);
    EXPECT_EQ(addressLimit, "the receiver takes no more Quick Text from this address for now");
    // At least five, because the budget fills up again while the texts are being sent and a slow
    // run gets more through.
    EXPECT_GE(fromOne, 5);
    // Throwaway keys of ever new addresses: what all strangers together may send runs out.
    const auto [fromMany, strangersLimit] = untilRefused([&]() -> TestIdentity & { return newIdentity(); },
                                                         [](int i) { return address(41 + i); }, "many-addresses", 60);
    // Each address sends a single text here, so none comes near a limit of its own and only the
    // common budget can refuse.
    EXPECT_EQ(strangersLimit, "the receiver takes no more Quick Text from devices it does not know for now");
    // The common budget of ten also paid for the texts of the first address, so the two counts are
    // added.
    EXPECT_GE(fromOne + fromMany, 10);
    // A device the receiver reached before, from an address the strangers used up: its own
    // budget, five at once, is all that bounds it.
    TestIdentity &known = newIdentity();
    // Reached only now, when both strangers' budgets are used up; had they applied to this device,
    // its first text would be refused.
    receiverReaches(known);
    const auto [fromKnown, deviceLimit] = untilRefused([&]() -> TestIdentity & { return known; },
                                                       [](int) { return address(40); }, "known", 20);
    EXPECT_EQ(deviceLimit, "the receiver takes no more Quick Text from this device for now");
    EXPECT_GE(fromKnown, 5);

    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(acked.begin(), acked.end(), [&](const std::string &id) { return shownAt(*textsOfB, QString::fromStdString(id)); });
    }, 10000)) << "every acknowledged text is shown";
    // A refused sender may try again, so a text shown in spite of its refusal could reach the user
    // twice.
    for (const std::string &id : refused)
        EXPECT_FALSE(shownAt(*textsOfB, QString::fromStdString(id))) << id;
    const auto ours = std::count_if(textsOfB->items.begin(), textsOfB->items.end(), [](const IncomingQuickTextDto &t) {
        return t.text.startsWith(QStringLiteral("one-address-")) || t.text.startsWith(QStringLiteral("many-addresses-"))
            || t.text.startsWith(QStringLiteral("known-"));
    });
    // Counts entries and not distinct texts, so a repetition would make the numbers differ.
    EXPECT_EQ(ours, static_cast<std::ptrdiff_t>(acked.size())) << "each shown once";
}

struct AdmissionCase {
    // known and holdsOne set up the situation, admitted is the expected decision. A stranger and a
    // known device meet the same crowd, so their rows differ only in what the receiver knows of
    // them.
    const char *name;
    bool known;              // the receiver's user reached the device before
    bool holdsOne;           // the device holds a connection already
    bool admitted;
    const char *logged;      // the reason the receiver logs for the device, if it is refused
};

class ConnectionPrecedence : public CrowdingStrangers, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(ConnectionPrecedence, DecidesWhoTakesAPlaceWhenStrangersHoldThemAll)
{
    const AdmissionCase &c = GetParam();
    LogCapture log;
    TestIdentity &probe = newIdentity();
    if (c.known)
        receiverReaches(probe);
    holdPlaces(16, 4, false);
    // Nobody reconnects in this test, so the count can afterwards only fall, and a fall shows that
    // a place was taken over.
    ASSERT_TRUE(test::spinUntil([&] { return holding.load() == 16; }, 20000)) << "the strangers hold every place";
    if (c.holdsOne) {
        // The probe's first connection comes from an address no stranger uses. It takes a place
        // although all are held, which the drop from 16 to 15 confirms.
        ASSERT_TRUE(admitted(probe, address(4), true)) << "a first connection ends a stranger's idle one";
        ASSERT_TRUE(test::spinUntil([&] { return holding.load() == 15; }, 5000));
    }
    // Another unused address, so that a limit per address cannot be the reason for the decision.
    EXPECT_EQ(admitted(probe, address(5), false), c.admitted) << c.name;
    const std::string logged = log.text();
    if (c.logged) {
        // The reason is looked for together with the probe's address, so a line logged about one
        // of the strangers does not count.
        EXPECT_NE(logged.find(std::string(c.logged) + " from=" + address(5)), std::string::npos) << c.name << "\n" << logged;
    }
    EXPECT_EQ(logged.find("too many connections of one device"), std::string::npos) << c.name;
    expectLegitimateTrafficGetsThrough();
}

// The first connection of any device gets a place, and the second does so only if the device is
// known. The receiver's log gives the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionPrecedence,
    ::testing::Values(
        AdmissionCase{"a device without a connection", false, false, true, nullptr},
        AdmissionCase{"a stranger's second connection", false, true, false, "the last places are kept for devices that hold none"},
        AdmissionCase{"a known device's second connection", true, true, true, nullptr}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Strangers keep sixteen offers waiting for the user's answer, eight listed nearby and eight not,
// and so hold every connection place. A device this one has exchanged with (the application
// hands it over with the trusted ones) still has each of its offers shown; another stranger is
// told that the receiver is busy, not left with a closed connection.
TEST_F(CrowdingStrangers, WaitingOffersOfStrangersOnEveryConnectionPlaceShutOutNoKnownDevice)
{
    LogCapture log;
    for (int i = 0; i < 8; ++i)
        keepBeaconing(newIdentity(), address(20 + i), "Flood " + std::to_string(i));
    // Nine entries are the eight strangers and the legitimate device. The offers wait for this,
    // since it matters whether a device is listed when it offers.
    ASSERT_TRUE(test::spinUntil([&] { return !b->peers->items.isEmpty() && b->peers->items.last().size() >= 9; }, 15000))
        << "the beaconing strangers are listed nearby";
    // Indexes 0 to 7 are the beaconing identities, as nothing else in this test has created one
    // before them. Each offers from the address it beacons from.
    for (int i = 0; i < 8; ++i)
        keepOffering(*identities[i], address(20 + i), i + 1);
    // New identities that send no beacons. Their numbers go on from 9 to 16, so no transfer id is
    // used twice.
    for (int i = 0; i < 8; ++i)
        keepOffering(newIdentity(), address(28 + i), 9 + i);
    // Both groups have reached their share of eight, and together they occupy the sixteen
    // connection places.
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 16; }, 20000))
        << "the strangers' offers wait on every connection place: " << b->currentOffers().size();

    const Answer stranger = offerAndWait(newIdentity(), address(36), singleFile(transferIdFor(200), "stranger.bin", 5));
    EXPECT_EQ(stranger.type, static_cast<std::uint8_t>(wend::MessageType::refuse)) << "told why, not closed";
    EXPECT_EQ(stranger.refusal.code, wend::StableErrorCode::notReady);
    EXPECT_TRUE(stranger.refusal.retryable);
    // rfind with position 0 can only match at the start, so this tests for a prefix; the rest of
    // the message may vary.
    EXPECT_EQ(stranger.refusal.message.rfind("the receiver is busy: ", 0), 0u) << stranger.refusal.message;

    // Done only after the strangers have filled every place, so the device gains its precedence in
    // the middle of the crowd.
    test::await(setTrustedDevices(b->presence, QStringList{a->deviceId}));
    int shown = 0;
    for (int n = 0; n < 3; ++n) {
        const QString path = a->sources + QStringLiteral("/known-%1.txt").arg(n);
        writeFile(path, QByteArrayLiteral("known"));
        auto sent = offer(*a, peerB, Offer{a->addFileSource(path), QStringLiteral("known-%1.txt").arg(n), 5});
        const auto listed = [&]() -> std::optional<IncomingTransferOfferDto> {
            for (const auto &o : b->currentOffers()) {
                if (o.peer.deviceId == a->deviceId && o.fileName == QStringLiteral("known-%1.txt").arg(n))
                    return o;
            }
            return std::nullopt;
        };
        if (!test::spinUntil([&] { return listed().has_value() || sent->done; }, 10000) || !listed()) {
            // Notes the failure and goes on with the next offer, so that one run tells how many of
            // the three came through.
            ADD_FAILURE() << "offer " << n << ": " << (sent->error ? sent->error->message.toStdString() : "no answer");
            continue;
        }
        ++shown;
        // Answering frees the place again, so the device never has more than one offer waiting and
        // each round has to win a place anew.
        test::await(rejectOffer(b->presence, listed()->offerId));
        EXPECT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
    }
    EXPECT_EQ(shown, 3) << log.text();
}

// The same sixteen waiting offers, eight of throwaways listed nearby after a device and eight of
// throwaways never listed. The device, listed before them and not known here, still takes a
// connection place and has its offer shown: a waiting offer of the throwaway listed last ends
// for it. A throwaway listed after the others, or one never listed, is told the receiver is busy,
// and the throwaways never listed keep their share.
TEST_F(CrowdingStrangers, WaitingOffersOfThrowawaysOnEveryConnectionPlaceShutOutNoDeviceListedBeforeThem)
{
    LogCapture log;
    // Both genuine devices have to be listed before the first throwaway sends a beacon, because
    // the order of being listed is what decides here.
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Sender")); }, 15000));
    TestIdentity &real = newIdentity();
    keepBeaconing(real, address(8), "Real");
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Real")); }, 15000));
    std::vector<TestIdentity *> listedThrowaways;
    for (int i = 0; i < 8; ++i) {
        listedThrowaways.push_back(&newIdentity());
        keepBeaconing(*listedThrowaways.back(), address(20 + i), "Flood " + std::to_string(i));
    }
    // Sender, Real and the eight throwaways make ten.
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().size() >= 10; }, 15000)) << "the throwaways are listed nearby";
    for (int i = 0; i < 8; ++i)
        keepOffering(*listedThrowaways[static_cast<std::size_t>(i)], address(20 + i), i + 1);
    for (int i = 0; i < 8; ++i)
        keepOffering(newIdentity(), address(28 + i), 9 + i);
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 16; }, 20000))
        << "the throwaways' offers wait on every connection place: " << b->currentOffers().size();

    TestIdentity &late = newIdentity();
    keepBeaconing(late, address(9), "Late");
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Late")); }, 15000));
    // One stranger is listed but later than all the others, the second was never listed. Neither
    // has a claim on a place, and both must be told so instead of just being cut off.
    for (const auto &[who, from, name] : {std::tuple<TestIdentity *, std::string, std::string>{&late, address(9), "late.bin"},
                                          {&newIdentity(), address(36), "never-listed.bin"}}) {
        const Answer answer = offerAndWait(*who, from, singleFile(transferIdFor(name == "late.bin" ? 120 : 121), name, 5));
        EXPECT_EQ(answer.type, static_cast<std::uint8_t>(wend::MessageType::refuse)) << name << ": told why, not closed";
        EXPECT_EQ(answer.refusal.code, wend::StableErrorCode::notReady) << name;
        EXPECT_EQ(answer.refusal.message.rfind("the receiver is busy: ", 0), 0u) << name << ": " << answer.refusal.message;
        EXPECT_FALSE(listedFile(QString::fromStdString(name)));
    }

    // The timeout of 1.5 seconds is meant to pass: an offer that was taken in waits for the user,
    // so the empty answer is the good result.
    const Answer fromReal = offerAndWait(real, address(8), singleFile(transferIdFor(110), "real.bin", 5), 1500);
    EXPECT_EQ(fromReal.type, 0) << "no answer: the offer waits for the user (" << fromReal.refusal.message << ")";
    EXPECT_TRUE(test::spinUntil([&] { return listedFile(QStringLiteral("real.bin")); }, 5000)) << log.text();
    QStringList neverListedHosts;
    for (int i = 0; i < 8; ++i)
        neverListedHosts << QString::fromStdString(address(28 + i));
    // Counts waiting offers by the addresses of the throwaways that were never listed. It staying
    // at eight shows that the place for Real came from the other group.
    const auto neverListed = [&] {
        const auto list = b->currentOffers();
        return std::count_if(list.begin(), list.end(), [&](const auto &o) { return neverListedHosts.contains(o.peer.endpointHost); });
    };
    EXPECT_EQ(neverListed(), 8) << "the throwaways never listed keep their share";
    // The legitimate device, listed before the throwaways too, reaches the receiver as well.
    expectLegitimateTrafficGetsThrough();
    EXPECT_EQ(neverListed(), 8);
}

// Strangers of 48 addresses, one each, keep the handshake pool full: each hello claims a key of
// its own and the handshake never ends, so every share is the same and the oldest handshake ends. A device known here, from the address it is heard at, keeps
// its handshake however many arrive after it, so every one of its Quick Texts arrives.
TEST_F(CrowdingStrangers, AKnownDevicesQuickTextsAllArriveWhileStrangersHoldTheHandshakePool)
{
    test::await(setTrustedDevices(b->presence, QStringList{a->deviceId}));
    // The receiver has to have heard the device at its address first, since the precedence in the
    // pool is tied to that address.
    ASSERT_TRUE(test::spinUntil([&] {
        const auto list = b->peers->items.isEmpty() ? QList<NearbyPeerDto>{} : b->peers->items.last();
        return std::any_of(list.begin(), list.end(), [&](const auto &p) { return p.deviceId == a->deviceId; });
    }, 10000)) << "the receiver lists the known device";
    const std::string bId = receiverId();
    const tcp::endpoint to = receiver();
    HostilePeer *p = peer.get();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 48; ++i) {
        const std::string from = address(16 + i);
        peer->spawn([p, to, bId, from, stop, started]() -> asio::awaitable<void> {
            // Stays in the loop after every ended handshake, so the pool is refilled as fast as
            // the receiver clears it.
            while (!*stop) {
                try {
                    TestIdentity who;
                    wend::SecureChannel channel(co_await p->rawConnect(to, from));
                    ++*started;
                    // The hello goes out; the signature never comes.
                    const wend::HandshakeSigner never = [](wend::Bytes) -> asio::awaitable<wend::Bytes> {
                        // Far longer than the wait for the crowd to build up, so a handshake
                        // normally leaves the pool because the receiver ends it.
                        co_await HostilePeer::sleep(std::chrono::milliseconds(20000));
                        co_return wend::Bytes{};
                    };
                    co_await channel.connectHandshake(who.hello("hostile"), bId, never);
                } catch (const std::exception &) {
                }
            }
        });
    }
    // 64 starts from 48 scripts mean that at least sixteen are repeats, so handshakes are already
    // being pushed out.
    ASSERT_TRUE(test::spinUntil([&] { return started->load() >= 64; }, 10000)) << "the strangers churn the pool";
    constexpr int kTexts = 20;
    int delivered = 0;
    for (int i = 0; i < kTexts; ++i) {
        if (i >= 4)
            test::runEventsFor(550); // within the device's own budget
        try {
            // Every text makes its way through the crowded receiver anew, and a single refusal
            // fails the test.
            test::await(sendQuickText(a->presence, peerB, QStringLiteral("known %1").arg(i)));
            ++delivered;
        } catch (const TransferApiException &e) {
            ADD_FAILURE() << "text " << i << ": " << e.message().toStdString();
        }
    }
    *stop = true;
    EXPECT_EQ(delivered, kTexts) << "the known device's Quick Texts all arrive";
}

// Throwaways of six addresses, more than there are places, take the sixteen places in turn: each
// one ended reconnects as a device without a connection and ends the connection of another
// stranger, the one idle longest. A known device's connection, idle for seconds between its
// bursts of Quick Texts and so always the longest idle of them, is never the one ended: its
// forty texts are all acknowledged and shown on one connection, and so are those of the
// legitimate device.
TEST_F(CrowdingStrangers, AKnownDevicesConnectionIsNeverEndedForANewcomerAndAllItsTextsArrive)
{
    LogCapture log;
    TestIdentity &known = newIdentity();
    test::await(setTrustedDevices(b->presence, QStringList{a->deviceId, QString::fromStdString(known.deviceId())}));
    // 24 devices on six addresses, four each: no address goes over its limit, yet there are eight
    // devices more than places.
    holdPlaces(24, 6, true);
    ASSERT_TRUE(test::spinUntil([&] { return holding.load() >= 15; }, 20000)) << "the strangers hold the places";
    // Forty connections made by 24 devices include at least sixteen that came back, so the
    // turnover is under way before the known device arrives.
    ASSERT_TRUE(test::spinUntil([&] { return connected.load() >= 24 + 16; }, 20000)) << "the strangers end one another's connections";

    constexpr int kBursts = 8;
    constexpr int kPerBurst = 5; // the device's own budget: five at once, then two a second
    const std::string bId = receiverId();
    const tcp::endpoint to = receiver();
    HostilePeer *p = peer.get();
    auto acknowledged = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<std::string>();
    const std::string from = address(10);
    TestIdentity *k = &known;
    peer->spawn([p, to, bId, k, from, acknowledged, done, failure]() -> asio::awaitable<void> {
        try {
            auto channel = co_await p->connect(to, bId, *k, from);
            for (int burst = 0; burst < kBursts; ++burst) {
                // Three seconds restore six texts at two a second, enough for the next burst of
                // five. They also make this connection the one that has been idle longest, the
                // first candidate if idleness alone decided.
                if (burst > 0)
                    co_await HostilePeer::sleep(std::chrono::milliseconds(3000));
                for (int i = 0; i < kPerBurst; ++i) {
                    // Numbers the texts across bursts: burst 2 with i = 3 gives 2 * 5 + 3 = 13, so
                    // no request id repeats.
                    const wend::Bytes text = quickTextMessage("known-" + std::to_string(burst * kPerBurst + i),
                                                              "known " + std::to_string(burst * kPerBurst + i));
                    co_await channel->send(text);
                    const Answer answer = answerOf(co_await channel->receive());
                    if (answer.type != static_cast<std::uint8_t>(wend::MessageType::quickTextAck)) {
                        *failure = "text " + std::to_string(burst * kPerBurst + i) + " refused: " + answer.refusal.message;
                        *done = true;
                        co_return;
                    }
                    ++*acknowledged;
                }
            }
        } catch (const std::exception &e) {
            *failure = std::string("after ") + std::to_string(acknowledged->load()) + " texts: " + e.what();
        }
        *done = true;
    });
    // The starting value, so that only turnover during the known device's bursts is counted.
    const int connectedBefore = connected.load();
    ASSERT_TRUE(test::spinUntil([&] { return done->load(); }, 90000));
    const int churned = connected.load() - connectedBefore;
    EXPECT_EQ(acknowledged->load(), kBursts * kPerBurst) << *failure;
    EXPECT_TRUE(test::spinUntil([&] {
        return std::count_if(textsOfB->items.begin(), textsOfB->items.end(), [](const IncomingQuickTextDto &t) {
            return t.text.startsWith(QStringLiteral("known "));
        }) == acknowledged->load();
    }, 10000)) << "every acknowledged text is shown";
    // No stranger uses this address, so the line could only be about the known device's
    // connection.
    EXPECT_EQ(log.text().find("the longest idle one of a device not known here ended from=" + from), std::string::npos)
        << "the known device's connection was ended";
    // 32 is twice the number of places: on average every place changed hands at least twice while
    // the device was sending.
    EXPECT_GE(churned, 32) << "the strangers took the places in turn while the device sent";
    EXPECT_EQ(quickTextsDelivered(20), 20) << "the legitimate device's texts all arrive";
}

TEST_F(CrowdingStrangers, BeaconingThrowawaysOfFourAddressesHoldOnlyAShareOfThePendingOffers)
{
    // Four throwaways on each of four addresses, all listed by their beacons, so both the share
    // per address and the common one are put to the test.
    for (int i = 0; i < 16; ++i) {
        TestIdentity &who = newIdentity();
        keepBeaconing(who, address(i % 4), "Flood " + std::to_string(i));
    }
    ASSERT_TRUE(test::spinUntil([&] {
        const auto list = b->peers->items.isEmpty() ? QList<NearbyPeerDto>{} : b->peers->items.last();
        return std::count_if(list.begin(), list.end(), [](const auto &p) { return p.displayName.startsWith(QStringLiteral("Flood")); }) == 16;
    }, 15000)) << "the throwaways are listed nearby";
    for (int i = 0; i < 16; ++i)
        keepOffering(*identities[i], address(i % 4), i + 1);
    // Counts offers sent and not offers listed, since most of them are expected to be refused.
    ASSERT_TRUE(test::spinUntil([&] { return offering.load() >= 16; }, 20000)) << "every throwaway offers";
    test::runEventsFor(1000);
    // Takes the peak over all published lists, because offers come and go as the throwaways try
    // again.
    const auto [all, fromOne] = mostListed();
    EXPECT_GE(all, 4);
    EXPECT_LE(all, 8) << "devices listed nearby and not known here share eight places";
    EXPECT_LE(fromOne, 4) << "one address has a share of them";
    expectLegitimateTrafficGetsThrough();
}

// Throwaway keys, each beaconing from an address of its own, each keep one offer pending and so
// fill the pool of devices listed nearby. A device that was listed before them still has its
// offers shown; another throwaway, listed after them, is refused.
TEST_F(CrowdingStrangers, ADeviceListedBeforeThrowawaysThatFillThePoolStillHasItsOffersShown)
{
    // The device Sender is listed before the throwaways too, which the final check with legitimate
    // traffic depends on.
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Sender")); }, 15000));
    TestIdentity &real = newIdentity();
    keepBeaconing(real, address(8), "Real");
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Real")); }, 15000));
    for (int i = 0; i < 8; ++i)
        keepBeaconing(newIdentity(), address(i), "Flood " + std::to_string(i));
    // Sender, Real and eight throwaways; the exact number shows that no device is missing or
    // extra.
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().size() == 10; }, 15000)) << "the throwaways are listed nearby";
    // Index 0 is Real, so the throwaways begin at 1.
    for (int i = 0; i < 8; ++i)
        keepOffering(*identities[1 + i], address(i), i + 1);
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 8; }, 20000)) << "the throwaways fill the pool";

    TestIdentity &late = newIdentity();
    keepBeaconing(late, address(9), "Late");
    ASSERT_TRUE(test::spinUntil([&] { return listedNames().contains(QStringLiteral("Late")); }, 15000));
    const Answer fromLate = offerAndWait(late, address(9), singleFile(transferIdFor(120), "late.bin", 5));
    EXPECT_EQ(fromLate.type, static_cast<std::uint8_t>(wend::MessageType::refuse));
    // Here connection places are still free and only the offer pool is full, so the message
    // differs from the one about a busy receiver.
    EXPECT_EQ(fromLate.refusal.message, "the receiver has too many pending offers");

    int shown = 0;
    // The first offer is not answered before the second is made, so the device has to be given
    // room twice, by itself and within one run.
    for (int n = 0; n < 2; ++n) {
        const QString name = QStringLiteral("real-%1.bin").arg(n);
        const Answer fromReal = offerAndWait(real, address(8), singleFile(transferIdFor(110 + n), name.toStdString(), 5), 1500);
        EXPECT_EQ(fromReal.type, 0) << "no answer: the offer waits for the user (" << fromReal.refusal.message << ")";
        shown += test::spinUntil([&] { return listedFile(name); }, 5000) ? 1 : 0;
    }
    // Added up over both offers, so one that was shown and one that was not would give 1.
    EXPECT_EQ(shown, 2) << "the device's offers are shown while throwaways fill the pool";
    EXPECT_FALSE(listedFile(QStringLiteral("late.bin")));
    expectLegitimateTrafficGetsThrough();
}

TEST_F(CrowdingStrangers, AKnownDeviceOffersWhileStrangersHoldEveryPlaceAndAnotherStrangerIsRefused)
{
    // Created first and reached by the receiver's user before the crowd arrives; nothing else
    // distinguishes it from the strangers.
    TestIdentity &known = newIdentity();
    receiverReaches(known);
    for (int i = 0; i < 8; ++i)
        keepOffering(newIdentity(), address(i), i + 1);
    // None of these strangers is listed nearby, and eight is the most such devices may have
    // waiting.
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 8; }, 20000)) << "the strangers hold every place";

    const Answer stranger = offerAndWait(newIdentity(), address(8), singleFile(transferIdFor(100), "stranger.bin", 5));
    EXPECT_EQ(stranger.type, static_cast<std::uint8_t>(wend::MessageType::refuse));
    EXPECT_EQ(stranger.refusal.code, wend::StableErrorCode::notReady);
    EXPECT_TRUE(stranger.refusal.retryable);
    EXPECT_FALSE(listedFile(QStringLiteral("stranger.bin")));

    // Its own connection and address are new, so the offer is let in for the device's sake alone.
    const Answer fromKnown = offerAndWait(known, address(9), singleFile(transferIdFor(101), "known.bin", 5), 1500);
    EXPECT_EQ(fromKnown.type, 0) << "no answer: the offer waits for the user (" << fromKnown.refusal.message << ")";
    EXPECT_TRUE(test::spinUntil([&] { return listedFile(QStringLiteral("known.bin")); }, 5000));
    expectLegitimateTrafficGetsThrough();
}

TEST_F(CrowdingStrangers, AnOfferBeyondTheSharesIsRefusedAtItsFirstPart)
{
    // Three seconds, so a refused sender that stays connected without achieving anything is ended
    // within the time of this test.
    qputenv("WEND_CONNECTION_IDLE_TIMEOUT_MS", "3000");
    // One address takes the first four places; the next ones are kept for addresses holding none.
    for (int i = 0; i < 4; ++i)
        keepOffering(newIdentity(), address(0), i + 1);
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 4; }, 20000));
    // One place goes to a second address, which then holds one already and no longer has a claim
    // to those kept for addresses without any.
    keepOffering(newIdentity(), address(1), 5);
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().size() == 5; }, 20000));

    TestIdentity &late = newIdentity();
    // The folder list alone fills three parts, so with the remaining fields the description takes
    // at least four.
    const wend::Bytes blob = wend::encodeOffer(bulkyFolder(transferIdFor(200), 3 * wend::kOfferPart));
    Answer answer;
    std::atomic<bool> closedAfterTheRest{false};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), late, address(1));
        // Cuts the bytes from one offset up to another out of the description and wraps them as an
        // offer part; more tells the receiver whether to expect another.
        const auto part = [&](std::size_t from, std::size_t to, bool more) {
            wend::WireWriter w;
            w.little(static_cast<std::uint8_t>(wend::MessageType::offer));
            wend::write(w, more);
            wend::write(w, wend::Bytes(blob.begin() + static_cast<std::ptrdiff_t>(from), blob.begin() + static_cast<std::ptrdiff_t>(to)));
            return std::move(w.bytes);
        };
        const wend::Bytes head = part(0, wend::kOfferPart, true);
        co_await channel->send(head);
        // Nothing but the first part has been sent at this point, so an answer proves that the
        // receiver decided without the file list.
        answer = answerOf(co_await channel->receive()); // before the rest is sent
        // Sends the rest regardless, as a sender would that had not read its answer yet. Only the
        // final part carries more as false.
        for (std::size_t at = wend::kOfferPart; at < blob.size(); at += wend::kOfferPart) {
            const std::size_t end = std::min(blob.size(), at + wend::kOfferPart);
            const wend::Bytes next = part(at, end, end < blob.size());
            co_await channel->send(next);
        }
        // A second answer would be an error: the refusal has been given, and all that may follow
        // is the end of the connection.
        try {
            co_await channel->receive();
        } catch (const std::exception &) {
            closedAfterTheRest = true;
        }
    });
    // Also ends when the script has failed, so its message is reported at once instead of after
    // the full timeout.
    ASSERT_TRUE(test::spinUntil([&] { return closedAfterTheRest.load() || !peer->failures().empty(); }, 20000));
    EXPECT_TRUE(peer->failures().empty()) << peer->failures().front();
    EXPECT_EQ(answer.type, static_cast<std::uint8_t>(wend::MessageType::refuse));
    EXPECT_EQ(answer.refusal.code, wend::StableErrorCode::notReady);
    EXPECT_EQ(answer.refusal.message, "the receiver has too many pending offers");
    EXPECT_TRUE(closedAfterTheRest.load());
    qunsetenv("WEND_CONNECTION_IDLE_TIMEOUT_MS");
    expectLegitimateTrafficGetsThrough();
}

TEST_F(CrowdingStrangers, LargeDescriptionsOfStrangersShareABoundedNumberOfBytes)
{
    // No answer within three seconds is expected. The listing gets a longer wait of its own,
    // because a description of this size takes time to transfer and decode.
    const Answer first = offerAndWait(newIdentity(), address(0), bulkyFolder(transferIdFor(300), 40 * kMiB), 3000);
    EXPECT_EQ(first.type, 0) << first.refusal.message;
    ASSERT_TRUE(test::spinUntil([&] { return listedFile(QStringLiteral("Bulky")); }, 60000));

    // 40 MiB are already held and 30 more would make 70, so the bound lies somewhere between. The
    // second description is smaller than the first, so it is not its own size that is refused.
    const Answer second = offerAndWait(newIdentity(), address(1), bulkyFolder(transferIdFor(301), 30 * kMiB));
    EXPECT_EQ(second.type, static_cast<std::uint8_t>(wend::MessageType::refuse));
    EXPECT_EQ(second.refusal.code, wend::StableErrorCode::notReady);
    EXPECT_EQ(second.refusal.message, "the receiver holds too many large pending offers");
    EXPECT_EQ(b->currentOffers().size(), 1);

    // A small description is never refused for its bytes.
    const Answer small = offerAndWait(newIdentity(), address(2), singleFile(transferIdFor(302), "small.bin", 5), 1500);
    // The large description still occupies the shared room at this time, and the small one gets in
    // beside it.
    EXPECT_EQ(small.type, 0) << small.refusal.message;
    EXPECT_TRUE(test::spinUntil([&] { return listedFile(QStringLiteral("small.bin")); }, 5000));
    expectLegitimateTrafficGetsThrough();
}

// --- folder shapes the receiving host cannot build are refused when the offer arrives ------------

struct FolderShapeCase {
    const char *name;
    std::vector<std::string> directories;
    std::vector<wend::OfferFile> files;
    // When a text is given, the refusal must repeat it word for word, which also shows that the
    // intended check fired and not another one.
    const char *reason; // null: listed
};

class FolderShape : public CrowdingStrangers, public ::testing::WithParamInterface<FolderShapeCase> {};

TEST_P(FolderShape, IsRefusedWhenTheOfferArrivesOrListed)
{
    const FolderShapeCase &c = GetParam();
    wend::OfferDescription offer;
    offer.transferId = "abab2222333344445555666677778888";
    offer.fileName = "Shape";
    offer.isFolder = true;
    offer.directories = c.directories;
    offer.files = c.files;
    // The total is computed from the row's files, so only the shape of the folder can be wrong.
    for (const auto &file : c.files)
        offer.sizeBytes += file.sizeBytes;
    TestIdentity who;
    Answer answer;
    std::atomic<bool> answered{false};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        co_await HostilePeer::sendOffer(*channel, offer);
        peer->hold(channel);
        answer = answerOf(co_await channel->receive());
        answered = true;
    });
    // Rows with a reason expect a refusal without any listing; the others expect a listing and no
    // answer until the user gives one.
    if (c.reason) {
        ASSERT_TRUE(test::spinUntil([&] { return answered.load(); }, 10000)) << c.name;
        EXPECT_EQ(answer.type, static_cast<std::uint8_t>(wend::MessageType::refuse)) << c.name;
        EXPECT_EQ(answer.refusal.code, wend::StableErrorCode::protocolMismatch) << c.name;
        EXPECT_FALSE(answer.refusal.retryable) << c.name;
        EXPECT_EQ(answer.refusal.message, c.reason) << c.name;
        for (const auto &list : b->offers->items)
            EXPECT_TRUE(list.isEmpty()) << c.name;
    } else {
        // Stops at a listing or at an answer, whichever comes first. An early answer is a refusal,
        // and the next check prints its message.
        ASSERT_TRUE(test::spinUntil([&] { return listedFile(QStringLiteral("Shape")) || answered.load(); }, 10000)) << c.name;
        ASSERT_FALSE(answered.load()) << c.name << ": " << answer.refusal.message;
        // Rejecting gives the script the answer it is waiting for, so it has finished with the
        // local variables before the test returns.
        test::await(rejectOffer(b->presence, b->currentOffers().value(0).offerId));
        ASSERT_TRUE(test::spinUntil([&] { return answered.load(); }, 10000));
        // reject is the user's no to an offer that was shown, refuse the receiver's own before it
        // is shown. The type tells the two apart.
        EXPECT_EQ(answer.type, static_cast<std::uint8_t>(wend::MessageType::reject)) << c.name;
    }
    expectLegitimateTrafficGetsThrough();
}

// Folders must be listed in ascending order, once each and after their parents, and every file
// needs its folder in the list. The last row meets this although its files come in no order at
// all: the rule is for folders only.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderShape,
    ::testing::Values(
        FolderShapeCase{"a file in an unlisted folder", {"a"}, {{"a/b/c.txt", 3}}, "the offered folder holds a file in a folder it does not list"},
        FolderShapeCase{"a folder without its parent", {"a/b"}, {{"a/b/c.txt", 3}},
                        "the offered folder lists a folder without its parent folder before it"},
        FolderShapeCase{"a folder before its parent", {"a/b", "a"}, {{"a/b/c.txt", 3}},
                        "the offered folder lists a folder without its parent folder before it"},
        FolderShapeCase{"folders out of order", {"b", "a"}, {{"a/x.txt", 1}, {"b/y.txt", 2}}, "the offered folder lists its folders out of order"},
        FolderShapeCase{"a folder listed twice", {"a", "a"}, {{"a/x.txt", 1}}, "the offered folder lists a folder twice"},
        FolderShapeCase{"a file where a folder is", {"a"}, {{"a", 1}}, "the offered folder holds a file where it lists a folder"},
        FolderShapeCase{"a good nested folder", {"a", "a/b", "a/b/c", "z"}, {{"a/b/c/deep.txt", 4}, {"top.txt", 3}, {"z/e.txt", 2}, {"a/one.txt", 1}},
                        nullptr}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
