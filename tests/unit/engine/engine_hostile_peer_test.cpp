// The engine against devices that do not play by the rules: a hand-driven peer on the engine's
// own wire attacks the receiving device while a legitimate device's Quick Text and offer still
// have to get through.
#include "engine_transfer_fixture.h"
#include "hostile_peer.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using wend::test::HostilePeer;
using wend::test::TestIdentity;

std::string randomData(qint64 size)
{
    const QByteArray bytes = randomBytes(size);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::uint8_t typeOf(const wend::Bytes &message)
{
    return message.empty() ? 0 : message[0];
}

constexpr auto kAccept = static_cast<std::uint8_t>(wend::MessageType::accept);
constexpr auto kResumePoint = static_cast<std::uint8_t>(wend::MessageType::resumePoint);
constexpr auto kCommitting = static_cast<std::uint8_t>(wend::MessageType::committing);
constexpr auto kDone = static_cast<std::uint8_t>(wend::MessageType::done);
constexpr auto kFailure = static_cast<std::uint8_t>(wend::MessageType::failure);

class HostileNetwork : public EngineTransfer {
protected:
    void SetUp() override
    {
        EngineTransfer::SetUp();
        textsOfB = std::make_shared<Collected<IncomingQuickTextDto>>();
        keep.push_back(collectInto(watchIncomingQuickTexts(b->presence), textsOfB));
    }

    void TearDown() override
    {
        peer.reset();
        qunsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
        EngineTransfer::TearDown();
    }

    static tcp::endpoint endpointOf(const NearbyPeerDto &to)
    {
        return tcp::endpoint(asio::ip::make_address(to.endpointHost.toStdString()), to.endpointPort);
    }
    tcp::endpoint receiver() const { return endpointOf(peerB); }
    std::string receiverId() const { return b->deviceId.toStdString(); }

    // The legitimate device reaches the receiver: its Quick Text arrives and its offer is listed.
    void expectLegitimateTrafficGetsThrough()
    {
        const QString text = QStringLiteral("still here %1").arg(++legitimateRounds);
        try {
            test::await(sendQuickText(a->presence, peerB, text));
        } catch (const TransferApiException &e) {
            FAIL() << "the Quick Text was refused: " << e.message().toStdString();
        }
        EXPECT_TRUE(test::spinUntil([&] {
            return std::any_of(textsOfB->items.begin(), textsOfB->items.end(),
                               [&](const IncomingQuickTextDto &t) { return t.text == text && t.peer.deviceId == a->deviceId; });
        })) << "the Quick Text arrives";

        const QString path = a->sources + QStringLiteral("/legitimate.txt");
        writeFile(path, QByteArrayLiteral("legitimate"));
        auto sent = offer(*a, peerB, Offer{a->addFileSource(path), QStringLiteral("legitimate.txt"), 10});
        const auto listedFromA = [&] {
            for (const auto &o : b->currentOffers()) {
                if (o.peer.deviceId == a->deviceId && o.fileName == QStringLiteral("legitimate.txt"))
                    return std::optional<IncomingTransferOfferDto>(o);
            }
            return std::optional<IncomingTransferOfferDto>();
        };
        ASSERT_TRUE(test::spinUntil([&] { return listedFromA().has_value() || sent->done; }, 10000));
        ASSERT_FALSE(sent->done) << "the offer was refused: " << (sent->error ? sent->error->message.toStdString() : "");
        test::await(rejectOffer(b->presence, listedFromA()->offerId));
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_TRUE(sent->error);
        EXPECT_EQ(sent->error->code, StableErrorCode::cancelled) << "the receiver's answer reached the sender";
    }

    // Waits for the listed offer of `fileName` and accepts it into the downloads folder.
    void acceptListed(const QString &fileName)
    {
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

    void waitForScripts(int count, int timeoutMs = 20000)
    {
        ASSERT_TRUE(test::spinUntil([&] { return peer->finished() >= count; }, timeoutMs)) << "the hostile scripts ended";
        for (const auto &failure : peer->failures())
            ADD_FAILURE() << "hostile script: " << failure;
    }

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

    QString partialPath(const std::string &transferId) const
    {
        return b->downloads + QStringLiteral("/.wend-") + QString::fromStdString(wend::fileIdFor(transferId, {}))
            + QStringLiteral(".part");
    }

    std::unique_ptr<HostilePeer> peer = std::make_unique<HostilePeer>();
    std::shared_ptr<Collected<IncomingQuickTextDto>> textsOfB;
    int legitimateRounds = 0;
};

// --- a file is committed only after the transfer's own digest -----------------------------------

TEST_F(HostileNetwork, AWrongTransferDigestAfterAGoodFileEndCommitsNothing)
{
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
    for (const auto &snapshot : b->snapshots->items)
        EXPECT_NE(snapshot.stage, TransferStageDto::committing);
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << tree(b->downloads).join(u',').toStdString();
    expectLegitimateTrafficGetsThrough();
}

// The real host removes the staging folder, with the member already committed into it, when a
// later member does not match its digest.
TEST_F(HostileNetwork, AFolderMemberWithAWrongDigestLeavesNoStagingFolder)
{
    const std::string one = randomData(64);
    const std::string two = randomData(80);
    wend::OfferDescription folder;
    folder.transferId = "cccc2222333344445555666677778888";
    folder.fileName = "Docs";
    folder.isFolder = true;
    folder.files = {{"one.txt", one.size()}, {"two.txt", two.size()}};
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
        const wend::Bytes resumePoint = co_await channel->receive();
        answers.push_back(typeOf(resumePoint));
        point = wend::decodeResumePoint(HostilePeer::asBuffer(resumePoint));
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, digest));
        answers.push_back(typeOf(co_await channel->receive()));
        const wend::Bytes done = co_await channel->receive();
        answers.push_back(typeOf(done));
        doneDigest = wend::decodeDigestMessage(HostilePeer::asBuffer(done));
    });
    acceptListed(QStringLiteral("movie.mp4"));
    waitForScripts(2);
    EXPECT_EQ(answers, (std::vector<std::uint8_t>{kAccept, kResumePoint, kCommitting, kDone}));
    EXPECT_EQ(point.held, data.size());
    EXPECT_EQ(point.digest, digest);
    EXPECT_EQ(doneDigest, digest);
    EXPECT_EQ(b->waitTerminal(from).stage, TransferStageDto::completed);
    EXPECT_EQ(tree(b->downloads), QStringList{QStringLiteral("movie.mp4")}) << "no numbered duplicate";
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/movie.mp4")), QByteArray::fromStdString(data));
}

// --- partial data belongs to the device that sent it ---------------------------------------------

TEST_F(HostileNetwork, AnotherDeviceCannotResumeOrLearnAPartialFile)
{
    const std::string data = randomData(3 * kMiB + 11);
    const std::size_t half = 2 * kMiB;
    const std::string transferId = "bbbb2222333344445555666677778888";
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
        if (typeOf(reply) == kFailure)
            refusal = wend::decodeFailure(HostilePeer::asBuffer(reply));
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
        co_await HostilePeer::sendData(*channel, data, point.held);
        const wend::Digest digest = HostilePeer::digestOf(data);
        co_await HostilePeer::send(*channel, wend::encodeFileEnd({0, digest}));
        co_await HostilePeer::send(*channel, wend::encodeDigestMessage(wend::MessageType::transferEnd, digest));
        co_await channel->receive();
        co_await channel->receive();
    });
    acceptListed(QStringLiteral("thesis.pdf"));
    waitForScripts(3);
    EXPECT_EQ(point.held, half);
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
    qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "1500");
    TestIdentity hostile;
    Device *victim = nullptr;
    const std::string data = randomData(3 * kMiB);
    if (GetParam() == Stall::senderSilent) {
        victim = b.get();
        peer->spawn([&]() -> asio::awaitable<void> {
            auto channel = co_await peer->connect(receiver(), receiverId(), hostile);
            co_await HostilePeer::sendOffer(*channel, singleFile("cccc2222333344445555666677778888", "stall.bin", data.size()));
            co_await channel->receive();
            co_await HostilePeer::send(*channel, wend::encodeFileBegin(0));
            co_await HostilePeer::sendData(*channel, data.substr(0, kMiB));
            peer->hold(channel); // and says nothing more
        });
        acceptListed(QStringLiteral("stall.bin"));
    } else {
        // The hostile device receives: it accepts and then stops reading, or reads everything and
        // never answers.
        victim = a.get();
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
                const wend::Bytes part = co_await channel->receive();
                if (part.size() > 1 && part[1] == 0)
                    break; // the last part
            }
            const wend::Bytes accept{kAccept, 0};
            co_await channel->send(accept);
            peer->hold(channel);
            if (reads) {
                for (;;)
                    co_await channel->receive();
            }
        });
        const QByteArray data = randomBytes(48 * kMiB);
        const QString path = a->sources + QStringLiteral("/big.bin");
        writeFile(path, data);
        auto sent = offer(*a, target, Offer{a->addFileSource(path), QStringLiteral("big.bin"), data.size()});
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
    }
    const TransferSnapshotDto end = victim->waitTerminal();
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged) << (end.failure->detail ? end.failure->detail->toStdString() : "");
    EXPECT_TRUE(end.failure->retryable);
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
    wend::WireWriter w;
    w.little(static_cast<std::uint8_t>(wend::MessageType::offer));
    wend::write(w, true);
    wend::write(w, wend::Bytes{});
    return std::move(w.bytes);
}

enum class Crowd { silentConnections, chattyHandshakes, oneDeviceManyAddresses, pendingOffers, pendingOffersManyAddresses };

class CrowdedReceiver : public HostileNetwork, public ::testing::WithParamInterface<Crowd> {
protected:
    // Keeps one attacking connection going: whenever it ends, it starts again.
    void keepAttacking(std::function<asio::awaitable<void>()> once)
    {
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

    std::vector<std::unique_ptr<TestIdentity>> identities;
    // Counted by the attacking scripts, which run until the peer goes away in TearDown: a member,
    // so that it outlives the test body.
    std::atomic<int> attacksEstablished{0};
};

TEST_P(CrowdedReceiver, StillHearsALegitimateDevice)
{
    const std::string bId = receiverId();
    const tcp::endpoint to = receiver();
    HostilePeer *p = peer.get();
    for (int i = 0; i < 16; ++i)
        identities.push_back(std::make_unique<TestIdentity>());
    std::atomic<int> &established = attacksEstablished;
    const auto source = [](int i, bool many) { return many ? "127.0.0." + std::to_string(2 + i % 8) : std::string("127.0.0.2"); };
    switch (GetParam()) {
    case Crowd::silentConnections:
        for (int i = 0; i < 16; ++i) {
            keepAttacking([p, to, &established]() -> asio::awaitable<void> {
                tcp::socket socket = co_await p->rawConnect(to, "127.0.0.2");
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
    ASSERT_TRUE(test::spinUntil([&] { return established.load() >= (oneAddress ? 4 : 8); }, 10000)) << "the attack runs";
    test::spinUntil([] { return false; }, 300);
    if (GetParam() == Crowd::pendingOffers || GetParam() == Crowd::pendingOffersManyAddresses) {
        const int listed = static_cast<int>(b->currentOffers().size());
        EXPECT_GE(listed, 1);
        EXPECT_LE(listed, GetParam() == Crowd::pendingOffers ? 4 : 8) << "one address has a share of the pending offers";
    }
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
    bool staysOpen;
};

class IdleConnection : public HostileNetwork, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleConnection, IsClosedUnlessItMakesProgress)
{
    const IdleCase &c = GetParam();
    qputenv("WEND_CONNECTION_IDLE_TIMEOUT_MS", "800");
    TestIdentity who;
    std::atomic<bool> closed{false};
    std::atomic<int> acks{0};
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        const auto started = std::chrono::steady_clock::now();
        try {
            for (int i = 0; std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2500); ++i) {
                if (c.repeatEveryMs == 0) {
                    co_await HostilePeer::sleep(std::chrono::milliseconds(2500));
                    continue;
                }
                const wend::Bytes message =
                    c.offerParts ? emptyOfferPart() : quickTextMessage(c.newTexts ? "request-" + std::to_string(i) : "request-same", "tick");
                co_await channel->send(message);
                if (!c.offerParts) {
                    co_await channel->receive();
                    ++acks;
                }
                co_await HostilePeer::sleep(std::chrono::milliseconds(c.repeatEveryMs));
            }
            // Still open? One more text must be answered.
            const wend::Bytes last = quickTextMessage("request-last", "last");
            co_await channel->send(last);
            co_await channel->receive();
        } catch (const std::exception &) {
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
    expectLegitimateTrafficGetsThrough();
    for (const auto &text : textsOfB->items)
        EXPECT_NE(text.text, QStringLiteral("smuggled"));
}

// The all-zero key is a point of small order: a signature of 64 zero bytes satisfies the plain
// Ed25519 equation for about one handshake transcript in four, so without the key check a device
// that holds no private key at all gets one handshake in four through.
TEST_F(HostileNetwork, AKeyNobodyHoldsGetsNoQuickTextThrough)
{
    TestIdentity shape;
    wend::PeerHello nobody = shape.hello("nobody");
    nobody.identityKey = wend::Bytes(32, 0);
    std::atomic<int> answered{0};
    std::atomic<int> tries{0};
    peer->spawn([&]() -> asio::awaitable<void> {
        const wend::HandshakeSigner zeros = [](wend::Bytes) -> asio::awaitable<wend::Bytes> { co_return wend::Bytes(64, 0); };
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
    EXPECT_EQ(tries.load(), 24);
    EXPECT_EQ(answered.load(), 0) << answered.load() << " of 24 connections of the zero key were answered";
    test::drainEvents();
    for (const auto &text : textsOfB->items)
        EXPECT_NE(text.text, QStringLiteral("forged"));
    expectLegitimateTrafficGetsThrough();
}

// --- offers the receiving host could not take are refused before they are listed -----------------

struct RefusedOfferCase {
    const char *name;
    std::function<void(wend::OfferDescription &)> spoil;
};

class RefusedOffer : public HostileNetwork, public ::testing::WithParamInterface<RefusedOfferCase> {};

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
        wend::WireReader r(reply.data() + 1, reply.size() - 1);
        wend::read(r, refusal.code);
    });
    waitForScripts(1);
    EXPECT_EQ(answer, static_cast<std::uint8_t>(wend::MessageType::refuse)) << GetParam().name;
    EXPECT_EQ(refusal.code, wend::StableErrorCode::protocolMismatch) << GetParam().name;
    for (const auto &list : b->offers->items)
        EXPECT_TRUE(list.isEmpty()) << GetParam().name;
    EXPECT_TRUE(tree(b->downloads).isEmpty());
    expectLegitimateTrafficGetsThrough();
}

constexpr std::uint64_t kAboveSignedRange = std::uint64_t{1} << 63;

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
    wend::WireWriter w;
    w.little(std::uint8_t{1});
    wend::write(w, std::string("eeee2222333344445555666677778888"));
    wend::write(w, false);
    wend::write(w, std::string("Folder"));
    wend::write(w, wend::U64{0});
    w.little(std::uint8_t{0});
    wend::write(w, true);
    w.little(std::uint32_t{0xFFFFFFF0u}); // directories, none of them there
    std::uint8_t answer = 0;
    peer->spawn([&]() -> asio::awaitable<void> {
        auto channel = co_await peer->connect(receiver(), receiverId(), who);
        wend::WireWriter part;
        part.little(static_cast<std::uint8_t>(wend::MessageType::offer));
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

} // namespace
