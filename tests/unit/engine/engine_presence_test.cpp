// The real engine library, loaded through the bridge: two presence engines of one process talk
// over loopback, each with a platform handler holding its own Ed25519 key.
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"
#include "engine/engine_errors.h"
#include "engine/engine_runtime.h"
#include "support/discovery_port.h"
#include "support/async_test.h"
#include "support/engine_test_identity.h"
#include "support/stream_collector.h"

#include "beacon.h"
#include "secure_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace wendro;
using namespace wendro::engine;

namespace {

class Ed25519Key {
public:
    Ed25519Key()
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &_key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Ed25519Key() { EVP_PKEY_free(_key); }
    QByteArray publicKey() const
    {
        QByteArray out(32, 0);
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(_key, reinterpret_cast<unsigned char *>(out.data()), &len);
        return out;
    }
    QByteArray sign(const QByteArray &message) const
    {
        QByteArray out(64, 0);
        std::size_t len = 64;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                       reinterpret_cast<const unsigned char *>(message.constData()), message.size());
        EVP_MD_CTX_free(ctx);
        return out;
    }

private:
    EVP_PKEY *_key = nullptr;
};

QString deviceIdOf(const QByteArray &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
}

// A host that answers the identity operations; `signer` may differ from the announced key. Its
// call-back holds what it needs by itself: an engine signs its beacons all the time and may ask
// once more after the test's host is gone, before the fixture disposes the engine.
struct FakeHost {
    std::shared_ptr<Ed25519Key> announced = std::make_shared<Ed25519Key>();
    std::shared_ptr<Ed25519Key> signer = announced;
    std::shared_ptr<int> signed_ = std::make_shared<int>(0);

    int signatures() const { return *signed_; }

    PlatformCallback callback()
    {
        return [announced = announced, signer = signer, signed_ = signed_](
                   PlatformOperationDto op) -> QCoro::Task<PlatformOperationResultDto> {
            PlatformOperationResultDto result;
            if (op.kind == PlatformOperationKindDto::identityPublicKey) {
                result.bytes = announced->publicKey();
            } else if (op.kind == PlatformOperationKindDto::identitySign) {
                ++*signed_;
                result.bytes = signer->sign(op.bytes);
            } else {
                result.errorCode = StableErrorCode::invalidInput;
            }
            result.identitySource = IdentitySourceDto::linuxKeyfileEd25519;
            co_return result;
        };
    }
};

using wendro::test::Collected;
using wendro::test::collectInto;

template<typename T>
std::shared_ptr<Collected<T>> collect(QCoro::AsyncGenerator<T> stream, std::vector<QCoro::Task<void>> &keep)
{
    auto out = std::make_shared<Collected<T>>();
    keep.push_back(collectInto(std::move(stream), out));
    return out;
}

std::optional<NearbyPeerDto> findPeer(const QList<NearbyPeerDto> &list, const QString &deviceId)
{
    for (const auto &peer : list) {
        if (peer.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

class EnginePresence : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each test process gets its own discovery port, so parallel tests never hear each other.
        const int port = test::processDiscoveryPort();
        qputenv("WEND_DISCOVERY_PORT", QByteArray::number(port));
        qputenv("WEND_TRANSFER_FFI_DIR", QByteArrayLiteral(WENDRO_ENGINE_DIR));
        if (!EngineBridge::instance().isInitialized())
            test::await(EngineBridge::instance().init());
    }

    void SetUp() override { session = test::await(createTransferSessionEngine()); }

    // Starts presence as the application does: the devices it knows are handed over before the
    // engine browses.
    U64 startEngine(FakeHost &host, const QString &name, const QStringList &known = {})
    {
        const U64 id = test::await(createPresenceEngine(session));
        test::await(startPresence(id, name, PeerPlatformDto::linux, true, QStringLiteral("lo"), std::nullopt,
                                  host.callback()));
        if (!known.isEmpty())
            test::await(setTrustedDevices(id, known));
        test::await(startBrowsing(id));
        started.push_back(id);
        return id;
    }

    void TearDown() override
    {
        for (U64 id : started) {
            try {
                test::await(disposePresence(id));
            } catch (...) {
            }
        }
    }

    U64 session = 0;
    std::vector<U64> started;
    std::vector<QCoro::Task<void>> keep;
};

TEST_F(EnginePresence, TwoEnginesListEachOtherAndAQuickTextArrivesOnce)
{
    FakeHost hostA;
    FakeHost hostB;
    const U64 a = startEngine(hostA, QStringLiteral("桌面 A"));
    const U64 b = startEngine(hostB, QStringLiteral("Laptop B"));
    const QString idA = deviceIdOf(hostA.announced->publicKey());
    const QString idB = deviceIdOf(hostB.announced->publicKey());

    auto peersOfA = collect(watchNearbyPeers(a), keep);
    auto textsOfB = collect(watchIncomingQuickTexts(b), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peersOfA->items.isEmpty(); }, 5000)) << "the current list at once";
    ASSERT_TRUE(test::spinUntil([&] { return findPeer(peersOfA->items.last(), idB).has_value(); }, 15000));
    const NearbyPeerDto peerB = *findPeer(peersOfA->items.last(), idB);
    EXPECT_EQ(peerB.displayName, QStringLiteral("Laptop B"));
    EXPECT_EQ(peerB.publicKey, hostB.announced->publicKey());
    EXPECT_EQ(peerB.platform, PeerPlatformDto::linux);
    EXPECT_EQ(peerB.availability, PeerAvailabilityDto::ready);
    EXPECT_EQ(peerB.endpointHost, QStringLiteral("127.0.0.1"));
    EXPECT_NE(peerB.endpointPort, 0);
    EXPECT_EQ(peerB.revision.size(), 16);
    EXPECT_FALSE(findPeer(peersOfA->items.last(), idA).has_value()) << "a device does not list itself";

    const QString text = QStringLiteral("你好, Quick Text ✓");
    test::await(sendQuickText(a, peerB, text));
    ASSERT_TRUE(test::spinUntil([&] { return !textsOfB->items.isEmpty(); }, 5000));
    const IncomingQuickTextDto received = textsOfB->items.first();
    EXPECT_EQ(received.text, text);
    EXPECT_FALSE(received.requestId.isEmpty());
    EXPECT_EQ(received.peer.deviceId, idA);
    EXPECT_EQ(received.peer.publicKey, hostA.announced->publicKey());
    EXPECT_GT(received.timeMs, 0);

    test::await(sendQuickText(a, peerB, QStringLiteral("second")));
    ASSERT_TRUE(test::spinUntil([&] { return textsOfB->items.size() >= 2; }, 5000));
    test::drainEvents();
    ASSERT_EQ(textsOfB->items.size(), 2) << "each text exactly once";
    EXPECT_NE(textsOfB->items.at(1).requestId, received.requestId);
}

// Turning receiving off stops Quick Text as it stops offers: the sender is told, nothing is
// shown; once receiving is on again texts arrive as before.
TEST_F(EnginePresence, AQuickTextIsRefusedWhileReceivingIsOffAndArrivesOnceItIsOn)
{
    FakeHost hostA;
    FakeHost hostB;
    const U64 a = startEngine(hostA, QStringLiteral("A"));
    const U64 b = startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peersOfA = collect(watchNearbyPeers(a), keep);
    auto textsOfB = collect(watchIncomingQuickTexts(b), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peersOfA->items.isEmpty() && findPeer(peersOfA->items.last(), idB); }, 15000));
    const NearbyPeerDto peerB = *findPeer(peersOfA->items.last(), idB);

    test::await(setReceiveEnabled(b, false));
    for (const QString &text : {QStringLiteral("while off"), QStringLiteral("still off")}) {
        try {
            test::await(sendQuickText(a, peerB, text));
            ADD_FAILURE() << "a Quick Text to a device that does not receive succeeded";
        } catch (const TransferApiException &e) {
            EXPECT_EQ(e.error().code, StableErrorCode::notReady);
            EXPECT_FALSE(e.error().retryable) << "sending again changes nothing until the receiver switches";
        }
    }
    test::drainEvents();
    EXPECT_TRUE(textsOfB->items.isEmpty()) << "nothing reaches the listener while receiving is off";

    test::await(setReceiveEnabled(b, true));
    test::await(sendQuickText(a, peerB, QStringLiteral("on again")));
    ASSERT_TRUE(test::spinUntil([&] { return !textsOfB->items.isEmpty(); }, 5000));
    test::drainEvents();
    ASSERT_EQ(textsOfB->items.size(), 1);
    EXPECT_EQ(textsOfB->items.first().text, QStringLiteral("on again"));
}

TEST_F(EnginePresence, ASilentPeerLeavesAndComesBackWithANewRevision)
{
    FakeHost hostA;
    FakeHost hostB;
    const U64 a = startEngine(hostA, QStringLiteral("A"));
    const U64 b = startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(a), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    const QByteArray firstRevision = findPeer(peers->items.last(), idB)->revision;

    test::await(disposePresence(b));
    started.erase(std::find(started.begin(), started.end(), b));
    ASSERT_TRUE(test::spinUntil([&] { return !findPeer(peers->items.last(), idB); }, 15000)) << "a silent peer leaves";

    const U64 again = startEngine(hostB, QStringLiteral("B"));
    ASSERT_NE(again, b);
    ASSERT_TRUE(test::spinUntil([&] { return findPeer(peers->items.last(), idB).has_value(); }, 15000));
    EXPECT_NE(findPeer(peers->items.last(), idB)->revision, firstRevision) << "every presence start has a new revision";
}

TEST_F(EnginePresence, ABeaconSignedByAnotherKeyIsNotListed)
{
    FakeHost honest;
    FakeHost forger;
    forger.signer = std::make_shared<Ed25519Key>(); // announces one key, signs with another
    FakeHost watcher;
    startEngine(forger, QStringLiteral("Forger"));
    startEngine(honest, QStringLiteral("Honest"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString honestId = deviceIdOf(honest.announced->publicKey());
    const QString forgerId = deviceIdOf(forger.announced->publicKey());

    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), honestId); }, 15000));
    // The forger beacons as often as the honest device; let a few more beacons pass.
    const int signedBefore = forger.signatures();
    test::runEventsFor(2500);
    EXPECT_GT(forger.signatures(), signedBefore) << "the forger kept beaconing while it was refused";
    for (const auto &list : peers->items)
        EXPECT_FALSE(findPeer(list, forgerId).has_value());
}

TEST_F(EnginePresence, AHandshakeWithTheWrongKeyIsRefused)
{
    FakeHost hostA;
    FakeHost hostB;
    const U64 a = startEngine(hostA, QStringLiteral("A"));
    startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(a), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    NearbyPeerDto impostor = *findPeer(peers->items.last(), idB);
    impostor.deviceId = deviceIdOf(Ed25519Key().publicKey()); // B's endpoint, another device's id

    try {
        test::await(sendQuickText(a, impostor, QStringLiteral("secret")));
        FAIL() << "a peer whose key does not match the device id must be refused";
    } catch (const TransferApiException &e) {
        EXPECT_EQ(e.error().code, StableErrorCode::authenticationFailed) << e.message().toStdString();
    }

    const NearbyPeerDto realB = *findPeer(peers->items.last(), idB);
    try {
        test::await(sendQuickText(a, realB, QString(32769, QLatin1Char('x'))));
        FAIL() << "texts over 32768 bytes are refused";
    } catch (const TransferApiException &e) {
        EXPECT_EQ(e.error().code, StableErrorCode::invalidInput);
    }
    EXPECT_NO_THROW(test::await(sendQuickText(a, realB, QString(32768, QLatin1Char('x')))));
}

TEST_F(EnginePresence, DisposePresenceEndsEveryStream)
{
    FakeHost host;
    const qsizetype callbacksBefore = EngineBridge::instance().runtime().callbackCount();
    const U64 a = startEngine(host, QStringLiteral("A"));
    EXPECT_EQ(EngineBridge::instance().runtime().callbackCount(), callbacksBefore + 1);
    auto peers = collect(watchNearbyPeers(a), keep);
    auto texts = collect(watchIncomingQuickTexts(a), keep);
    auto offers = collect(watchIncomingOffers(a), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && !offers->items.isEmpty(); }));
    test::await(disposePresence(a));
    started.clear();
    ASSERT_TRUE(test::spinUntil([&] { return peers->ended && texts->ended && offers->ended; }));
    EXPECT_FALSE(peers->error);
    EXPECT_FALSE(texts->error);
    EXPECT_FALSE(offers->error);
    EXPECT_THROW(test::await(startBrowsing(a)), TransferApiException) << "the engine is released";
    EXPECT_TRUE(test::spinUntil([&] { return EngineBridge::instance().runtime().callbackCount() == callbacksBefore; }))
        << "the engine released the call-back it was handed";
}

// Hands the engine raw argument bytes and gives the reply.
channel::ChannelValue dispatchRaw(FunctionId id, const QByteArray &arguments)
{
    auto &runtime = EngineBridge::instance().runtime();
    BridgeWriter writer(runtime.bufferFunctions());
    writer.writeRaw(arguments.constData(), static_cast<std::uint32_t>(arguments.size()));
    const EngineBuffer buffer = writer.release();
    ReplyPort reply;
    runtime.library().dispatch(static_cast<std::int32_t>(id), reply.port(), buffer.data, buffer.capacity, buffer.length);
    return test::await(reply.reply());
}

TEST_F(EnginePresence, ARequestThatCannotBeDecodedIsAnsweredWithAnError)
{
    // verifyDeviceIdentity with a key length that runs past the end.
    try {
        decodeReply<bool>(dispatchRaw(FunctionId::verifyDeviceIdentity, QByteArray::fromHex("20000000aabb")), true);
        FAIL();
    } catch (const TransferApiException &e) {
        EXPECT_EQ(e.error().code, StableErrorCode::invalidInput);
    }
    // Arguments too short for the presence engine id.
    EXPECT_THROW(decodeReply<Unit>(dispatchRaw(FunctionId::startBrowsing, QByteArray::fromHex("01")), true),
                 TransferApiException);
    // The call without an error record gets the engine's failure text instead.
    EXPECT_THROW(decodeReply<U64>(dispatchRaw(FunctionId::createTransferSessionEngine, QByteArray::fromHex("00")), false),
                 EngineFailure);
    EXPECT_THROW(decodeReply<Unit>(dispatchRaw(static_cast<FunctionId>(6), QByteArray()), true), EngineFailure)
        << "an unused function id";
}

TEST_F(EnginePresence, AStreamCallThatFailsReachesItsListener)
{
    auto peers = collect(watchNearbyPeers(987654321), keep);
    ASSERT_TRUE(test::spinUntil([&] { return peers->ended; }));
    ASSERT_TRUE(peers->error);
    try {
        std::rethrow_exception(peers->error);
    } catch (const TransferApiException &e) {
        EXPECT_EQ(e.error().code, StableErrorCode::disposed);
    }
}

struct IdentityCase {
    const char *name;
    int keyLength;
    int flipBit; // -1: none
    bool upperCase;
    int idLength; // -1: the full id
    bool valid;   // false: invalid_input
    bool expected;
};

class DeviceIdentity : public EnginePresence, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(DeviceIdentity, TrueExactlyForTheLowerCaseSha256OfTheKey)
{
    const auto &c = GetParam();
    QByteArray key(c.keyLength, 0);
    for (int i = 0; i < c.keyLength; ++i)
        key[i] = char(i * 7 + 1);
    QString id = deviceIdOf(key);
    if (c.upperCase)
        id = id.toUpper();
    if (c.idLength >= 0)
        id = id.left(c.idLength);
    if (c.flipBit >= 0)
        key[c.flipBit / 8] = char(key[c.flipBit / 8] ^ (1 << (c.flipBit % 8)));
    if (!c.valid) {
        try {
            test::await(verifyDeviceIdentity(id, key));
            FAIL() << c.name;
        } catch (const TransferApiException &e) {
            EXPECT_EQ(e.error().code, StableErrorCode::invalidInput) << c.name;
        }
        return;
    }
    EXPECT_EQ(test::await(verifyDeviceIdentity(id, key)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceIdentity,
    ::testing::Values(IdentityCase{"good pair", 32, -1, false, -1, true, true},
                      IdentityCase{"one flipped bit", 32, 77, false, -1, true, false},
                      IdentityCase{"last bit flipped", 32, 255, false, -1, true, false},
                      IdentityCase{"upper-case hex", 32, -1, true, -1, true, false},
                      IdentityCase{"31-byte key", 31, -1, false, -1, false, false},
                      IdentityCase{"33-byte key", 33, -1, false, -1, false, false},
                      IdentityCase{"empty key", 0, -1, false, -1, false, false},
                      IdentityCase{"63-digit id", 32, -1, false, 63, false, false},
                      IdentityCase{"empty id", 32, -1, false, 0, false, false}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// --- beacons sent again, and beacons of many throwaway devices -----------------------------------

// Beacons on the discovery group, heard and sent by the test from any loopback address.
class BeaconWire {
public:
    BeaconWire() : _port(static_cast<std::uint16_t>(qEnvironmentVariableIntValue("WEND_DISCOVERY_PORT"))) {}
    ~BeaconWire()
    {
        if (_listener >= 0)
            ::close(_listener);
    }

    // The next beacon of `deviceId` on the group, as sent.
    wend::Bytes capture(const QString &deviceId, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const wend::Bytes datagram = next(100);
            if (datagram.empty()) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                continue;
            }
            const auto peer = wend::parseBeacon(datagram.data(), datagram.size());
            if (peer && QString::fromStdString(peer->deviceId) == deviceId)
                return datagram;
        }
        return {};
    }

    // The next datagram on the group, or nothing within about `timeoutMs`.
    wend::Bytes next(int timeoutMs)
    {
        if (_listener < 0) {
            _listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(_port);
            ::bind(_listener, reinterpret_cast<sockaddr *>(&any), sizeof any);
            ip_mreq join{};
            join.imr_multiaddr.s_addr = inet_addr(kGroup);
            join.imr_interface.s_addr = inet_addr("127.0.0.1");
            ::setsockopt(_listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
        }
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(_listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::uint8_t buffer[2048];
        const ssize_t n = ::recv(_listener, buffer, sizeof buffer, 0);
        return n > 0 ? wend::Bytes(buffer, buffer + n) : wend::Bytes{};
    }

    // Sends `beacon` to the group from `source`.
    void send(const wend::Bytes &beacon, const char *source)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr(source);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        in_addr loopback{};
        loopback.s_addr = inet_addr("127.0.0.1");
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        unsigned char on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(_port);
        group.sin_addr.s_addr = inet_addr(kGroup);
        ::sendto(fd, beacon.data(), beacon.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
        ::close(fd);
    }

    // A validly signed beacon of a device of the test's own.
    static wend::Bytes signedBeacon(const wend::test::TestIdentity &who, const std::string &name, std::uint64_t counter,
                                    std::uint16_t port = 4242, const wend::Bytes &revision = kRevision)
    {
        const wend::Bytes key = who.hello("").identityKey;
        wend::Bytes beacon = wend::beaconBody(name, wend::PeerPlatformDto::linux, wend::PeerAvailabilityDto::ready, key, port,
                                              revision, counter);
        const wend::Bytes signature = who.sign(wend::beaconSignatureInput(beacon));
        beacon.insert(beacon.end(), signature.begin(), signature.end());
        return beacon;
    }
    // The same for the key of a test host, with a revision of the caller's.
    static wend::Bytes signedBeacon(const Ed25519Key &key, const std::string &name, std::uint64_t counter,
                                    const wend::Bytes &revision)
    {
        const QByteArray publicKey = key.publicKey();
        wend::Bytes beacon = wend::beaconBody(name, wend::PeerPlatformDto::linux, wend::PeerAvailabilityDto::ready,
                                              wend::Bytes(publicKey.begin(), publicKey.end()), 4242, revision, counter);
        const wend::Bytes input = wend::beaconSignatureInput(beacon);
        const QByteArray signature = key.sign(QByteArray(reinterpret_cast<const char *>(input.data()), static_cast<qsizetype>(input.size())));
        beacon.insert(beacon.end(), signature.begin(), signature.end());
        return beacon;
    }

    // The revision of the beacons of the test's own devices.
    static inline const wend::Bytes kRevision = wend::Bytes(16, 7);

private:
    static constexpr const char *kGroup = "239.255.77.21";
    std::uint16_t _port;
    int _listener = -1;
};

bool listedAt(const QList<QList<NearbyPeerDto>> &lists, const QString &deviceId, const QString &host)
{
    for (const auto &list : lists) {
        const auto peer = findPeer(list, deviceId);
        if (peer && peer->endpointHost == host)
            return true;
    }
    return false;
}

TEST_F(EnginePresence, ABeaconSentAgainFromAnotherAddressMovesNothing)
{
    FakeHost hostB;
    FakeHost watcher;
    const U64 b = startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    BeaconWire wire;
    const wend::Bytes recorded = wire.capture(idB);
    ASSERT_FALSE(recorded.empty());

    // While B is there, and after it left: its recording from elsewhere never counts.
    for (int i = 0; i < 10; ++i) {
        wire.send(recorded, "127.0.0.2");
        test::runEventsFor(100);
    }
    EXPECT_FALSE(listedAt(peers->items, idB, QStringLiteral("127.0.0.2"))) << "listed at the replaying address";
    EXPECT_EQ(findPeer(peers->items.last(), idB)->endpointHost, QStringLiteral("127.0.0.1"));

    test::await(disposePresence(b));
    started.erase(std::find(started.begin(), started.end(), b));
    ASSERT_TRUE(test::spinUntil([&] { return !findPeer(peers->items.last(), idB); }, 15000));
    const int updates = peers->items.size();
    for (int i = 0; i < 20; ++i) {
        wire.send(recorded, "127.0.0.2");
        test::runEventsFor(100);
    }
    for (int i = updates; i < peers->items.size(); ++i)
        EXPECT_FALSE(findPeer(peers->items.at(i), idB)) << "a device that left does not come back from a recording";

    // A fresher beacon moves a device: the same identity started again, from another address.
    wend::test::TestIdentity mover;
    const QString idMover = QString::fromStdString(mover.deviceId());
    wire.send(BeaconWire::signedBeacon(mover, "Mover", 1000), "127.0.0.3");
    ASSERT_TRUE(test::spinUntil([&] { return listedAt(peers->items, idMover, QStringLiteral("127.0.0.3")); }, 5000));
    wire.send(BeaconWire::signedBeacon(mover, "Mover", 999), "127.0.0.4");
    wire.send(BeaconWire::signedBeacon(mover, "Mover", 1000), "127.0.0.4");
    test::runEventsFor(600);
    EXPECT_FALSE(listedAt(peers->items, idMover, QStringLiteral("127.0.0.4"))) << "not fresher";
    wire.send(BeaconWire::signedBeacon(mover, "Mover", 1001), "127.0.0.4");
    EXPECT_TRUE(test::spinUntil([&] { return listedAt(peers->items, idMover, QStringLiteral("127.0.0.4")); }, 5000));
}

// A beacon of the all-zero key (a point of small order) with an all-zero signature verifies under
// the plain Ed25519 equation for about one counter in four.
TEST_F(EnginePresence, ABeaconOfAKeyNobodyHoldsIsNeverListed)
{
    FakeHost honest;
    FakeHost watcher;
    startEngine(honest, QStringLiteral("Honest"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString honestId = deviceIdOf(honest.announced->publicKey());
    const QString nobodyId = deviceIdOf(QByteArray(32, 0));
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), honestId); }, 15000));

    BeaconWire wire;
    for (std::uint64_t counter = 1; counter <= 200; ++counter) {
        wend::Bytes beacon = wend::beaconBody("Nobody", wend::PeerPlatformDto::linux, wend::PeerAvailabilityDto::ready,
                                              wend::Bytes(32, 0), 4242, wend::Bytes(16, 7), counter);
        beacon.resize(beacon.size() + 64, 0);
        wire.send(beacon, "127.0.0.5");
    }
    test::runEventsFor(700);
    for (const auto &list : peers->items)
        EXPECT_FALSE(findPeer(list, nobodyId).has_value()) << "the zero key is listed";
    EXPECT_TRUE(findPeer(peers->items.last(), honestId)) << "the honest device stays listed";
}

TEST_F(EnginePresence, AFloodOfThrowawayDevicesStaysBoundedAndTheListUpdatesAFewTimesASecond)
{
    FakeHost honest;
    FakeHost watcher;
    startEngine(honest, QStringLiteral("Honest"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString honestId = deviceIdOf(honest.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), honestId); }, 15000));

    BeaconWire wire;
    std::vector<std::unique_ptr<wend::test::TestIdentity>> throwaway;
    for (int i = 0; i < 120; ++i)
        throwaway.push_back(std::make_unique<wend::test::TestIdentity>());
    const int before = peers->items.size();
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 120; ++i) {
            // Most from one address, some from addresses of their own.
            const std::string source = i < 100 ? "127.0.0.2" : "127.0.1." + std::to_string(i);
            wire.send(BeaconWire::signedBeacon(*throwaway[i], "Flood " + std::to_string(i), 1 + round), source.c_str());
        }
    }
    test::runEventsFor(700);
    const double seconds = clock.elapsed() / 1000.0;
    const int updates = peers->items.size() - before;
    EXPECT_LE(updates, static_cast<int>(seconds * 4) + 2) << updates << " list updates in " << seconds << " s";
    int largest = 0;
    for (const auto &list : peers->items) {
        largest = std::max(largest, static_cast<int>(list.size()));
        const auto fromOne = std::count_if(list.begin(), list.end(), [](const NearbyPeerDto &p) { return p.endpointHost == QStringLiteral("127.0.0.2"); });
        EXPECT_LE(fromOne, 8) << "one address has a share of the list";
    }
    EXPECT_LE(largest, 64);
    EXPECT_GE(largest, 8 + 20) << "devices of other addresses are still admitted";
    EXPECT_TRUE(findPeer(peers->items.last(), honestId)) << "the honest device stays listed";
}

// Sends beacons from a thread of its own until it is destroyed: `round` gives the beacons of one
// round, sent every `everyMs`.
class BeaconSender {
public:
    BeaconSender(std::function<void(BeaconWire &)> round, int everyMs)
        : _thread([this, round = std::move(round), everyMs] {
              BeaconWire wire;
              while (!_stop) {
                  const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(everyMs);
                  round(wire);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~BeaconSender()
    {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

std::vector<std::unique_ptr<wend::test::TestIdentity>> identities(int count)
{
    std::vector<std::unique_ptr<wend::test::TestIdentity>> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::make_unique<wend::test::TestIdentity>());
    return out;
}

// A device's freshness outlives any number of strangers: with the list restarted between waves of
// throwaway devices (as their expiry would do, only faster), well over a thousand of them pass
// through while a recording of a listed device is sent from another address after every wave.
TEST_F(EnginePresence, ARecordingNeitherMovesNorHidesADeviceAfterAThousandStrangers)
{
    FakeHost hostB;
    FakeHost watcher;
    startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    BeaconWire wire;
    const wend::Bytes recorded = wire.capture(idB);
    ASSERT_FALSE(recorded.empty());

    const auto strangers = identities(20 * 56);
    for (int wave = 0; wave < 20; ++wave) {
        test::await(stopBrowsing(w));
        test::await(startBrowsing(w));
        for (int i = 0; i < 56; ++i) {
            const std::string source = "127.0.2." + std::to_string(1 + i % 7);
            wire.send(BeaconWire::signedBeacon(*strangers[static_cast<std::size_t>(wave * 56 + i)], "Stranger", 5),
                      source.c_str());
        }
        wire.send(recorded, "127.0.0.9");
        test::runEventsFor(150);
    }
    for (int i = 0; i < 10; ++i) {
        wire.send(recorded, "127.0.0.9");
        test::runEventsFor(150);
    }
    test::runEventsFor(2000);
    EXPECT_FALSE(listedAt(peers->items, idB, QStringLiteral("127.0.0.9"))) << "moved to the replaying address";
    const auto last = findPeer(peers->items.last(), idB);
    ASSERT_TRUE(last.has_value()) << "B is hidden";
    EXPECT_EQ(last->endpointHost, QStringLiteral("127.0.0.1"));
}

// A device that has left stays gone, though its last beacon is sent again from its own address.
TEST_F(EnginePresence, ARecordingOfADeviceThatLeftDoesNotKeepItListed)
{
    FakeHost hostB;
    FakeHost watcher;
    const U64 b = startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    BeaconWire wire;
    const wend::Bytes recorded = wire.capture(idB);
    ASSERT_FALSE(recorded.empty());
    test::await(disposePresence(b));
    started.erase(std::find(started.begin(), started.end(), b));

    BeaconSender replay([&](BeaconWire &sender) { sender.send(recorded, "127.0.0.1"); }, 200);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(test::spinUntil([&] { return !findPeer(peers->items.last(), idB); }, 8000))
        << "still listed after " << clock.elapsed() << " ms";
}

// The wall clock in milliseconds, as a device signs its beacon counter with it.
std::uint64_t wallClockMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct RepeatCase {
    const char *name;
    bool signedAnew; // the counter says the device signs each beacon anew
    bool freshEachTime;
    bool staysListed;
};

class RepeatedBeacon : public EnginePresence, public ::testing::WithParamInterface<RepeatCase> {};

// A device of an earlier build sends one signed beacon until something changes, and stays listed;
// for a device that signs each beacon anew, only a new counter is a sign of life.
TEST_P(RepeatedBeacon, KeepsTheDeviceListedOnlyWhenItMay)
{
    const RepeatCase &c = GetParam();
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    wend::test::TestIdentity device;
    const QString id = QString::fromStdString(device.deviceId());
    const std::uint64_t base = (c.signedAnew ? wend::kBeaconSignedAnew : 0) | wallClockMs();
    std::atomic<std::uint64_t> round{0};
    BeaconSender sender([&](BeaconWire &wire) {
        const std::uint64_t counter = base + (c.freshEachTime ? round++ : 0);
        wire.send(BeaconWire::signedBeacon(device, "Repeater", counter), "127.0.0.7");
    }, 500);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), id); }, 5000)) << c.name;
    test::runEventsFor(6500);
    EXPECT_EQ(findPeer(peers->items.last(), id).has_value(), c.staysListed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, RepeatedBeacon,
                         ::testing::Values(RepeatCase{"one beacon of an earlier build", false, false, true},
                                           RepeatCase{"one beacon signed anew, sent again", true, false, false},
                                           RepeatCase{"every beacon signed anew", true, true, true}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// Beacons are signed ahead of their turn: a host that answers nothing for five seconds (here the
// test's thread, on which both hosts answer) leaves its device listed.
TEST_F(EnginePresence, ADeviceWhoseHostIsLateToSignStaysListed)
{
    FakeHost hostB;
    FakeHost watcher;
    startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    test::runEventsFor(2000); // the beacons signed ahead are ready
    const int signedBefore = hostB.signatures();
    const int from = peers->items.size();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    test::runEventsFor(300);
    EXPECT_GE(hostB.signatures(), signedBefore);
    for (int i = from; i < peers->items.size(); ++i)
        EXPECT_TRUE(findPeer(peers->items.at(i), idB)) << "B left the list while its host was busy";
    EXPECT_TRUE(findPeer(peers->items.last(), idB));
}

// Counters compare by their time: a device that goes back to an earlier build, whose counters
// lack the flag, is heard again; its older beacons are still refused.
TEST_F(EnginePresence, ADeviceBackOnAnEarlierBuildIsHeardAgain)
{
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    wend::test::TestIdentity device;
    const QString id = QString::fromStdString(device.deviceId());
    const std::uint64_t time = wallClockMs();
    BeaconWire wire;
    wire.send(BeaconWire::signedBeacon(device, "New build", wend::kBeaconSignedAnew | time), "127.0.0.6");
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), id); }, 5000));
    wire.send(BeaconWire::signedBeacon(device, "Older beacon", time - 1), "127.0.0.6");
    test::runEventsFor(500);
    EXPECT_EQ(findPeer(peers->items.last(), id)->displayName, QStringLiteral("New build"));
    wire.send(BeaconWire::signedBeacon(device, "Earlier build", time + 5000), "127.0.0.6");
    EXPECT_TRUE(test::spinUntil([&] {
        const auto peer = findPeer(peers->items.last(), id);
        return peer && peer->displayName == QStringLiteral("Earlier build");
    }, 3000)) << "the earlier build's beacon is refused";
}

// Strangers that fill the list do not keep out a device listed before them once it comes back.
TEST_F(EnginePresence, ARestartedDeviceGetsItsPlaceBackFromAFullList)
{
    FakeHost hostB;
    FakeHost watcher;
    const U64 b = startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));

    const auto fakes = identities(64);
    std::vector<wend::Bytes> beacons;
    for (const auto &fake : fakes)
        beacons.push_back(BeaconWire::signedBeacon(*fake, "Fake", 7));
    BeaconSender flood([&](BeaconWire &wire) {
        for (std::size_t i = 0; i < beacons.size(); ++i)
            wire.send(beacons[i], ("127.0.3." + std::to_string(1 + i)).c_str()); // an address each: the whole list
    }, 500);
    ASSERT_TRUE(test::spinUntil([&] { return peers->items.last().size() == 64; }, 5000)) << "the list is full";

    test::await(disposePresence(b));
    started.erase(std::find(started.begin(), started.end(), b));
    ASSERT_TRUE(test::spinUntil([&] { return !findPeer(peers->items.last(), idB); }, 10000));
    ASSERT_TRUE(test::spinUntil([&] { return peers->items.last().size() == 64; }, 5000)) << "a stranger took the place";
    startEngine(hostB, QStringLiteral("B"));
    EXPECT_TRUE(test::spinUntil([&] { return findPeer(peers->items.last(), idB).has_value(); }, 6000))
        << "the restarted device is kept off the list";
    int listed = 0;
    for (int sample = 0; sample < 10; ++sample) {
        test::runEventsFor(300);
        listed += findPeer(peers->items.last(), idB) ? 1 : 0;
        EXPECT_LE(peers->items.last().size(), 64);
    }
    EXPECT_EQ(listed, 10);
}

// Strangers that were there first keep a new device off a full list, unless the application
// trusts it.
TEST_F(EnginePresence, ATrustedDeviceTakesAPlaceInAListFullOfStrangers)
{
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const auto fakes = identities(64);
    std::vector<wend::Bytes> beacons;
    for (const auto &fake : fakes)
        beacons.push_back(BeaconWire::signedBeacon(*fake, "Fake", 7));
    BeaconSender flood([&](BeaconWire &wire) {
        for (std::size_t i = 0; i < beacons.size(); ++i)
            wire.send(beacons[i], ("127.0.5." + std::to_string(1 + i)).c_str()); // an address each: the whole list
    }, 500);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && peers->items.last().size() == 64; }, 5000));

    FakeHost hostB;
    startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    test::runEventsFor(2500);
    EXPECT_FALSE(listedAt(peers->items, idB, QStringLiteral("127.0.0.1"))) << "a stranger replaced one listed before it";

    test::await(setTrustedDevices(w, QStringList{idB.toUpper()}));
    EXPECT_TRUE(test::spinUntil([&] { return findPeer(peers->items.last(), idB).has_value(); }, 4000)) << "the trusted device is kept off";
    test::runEventsFor(1500);
    EXPECT_TRUE(findPeer(peers->items.last(), idB).has_value());
    EXPECT_EQ(peers->items.last().size(), 64);
}

// Fakes that were beaconing before the receiver started take the nearby list first: one at each
// of 64 addresses (the whole list), or eight from the address of a device the receiver knows
// (that address's whole share). Each fake signs its beacons a moment ago, so a receiver that
// knows nobody takes them as fresh; or, with the moment made shorter than any beacon's way,
// every beacon is challenged and the fakes, which never answer, fill the devices waiting for
// their challenge instead. The known device, handed over at the start as the application does,
// is listed beside them and stays listed.
struct FakesCase {
    const char *name;
    int fakes;
    bool fromTheDevicesAddress;
    bool everyBeaconChallenged;
};

class KnownDeviceAmongFakes : public EnginePresence, public ::testing::WithParamInterface<FakesCase> {};

TEST_P(KnownDeviceAmongFakes, IsListedByAReceiverStartedAgainAndStaysListed)
{
    const FakesCase &c = GetParam();
    if (c.everyBeaconChallenged)
        qputenv("WEND_BEACON_RECENT_MS", "1");
    const auto restore = qScopeGuard([] { qunsetenv("WEND_BEACON_RECENT_MS"); });
    // Listed beside the known device, unless none can be.
    const int fakesListed = c.everyBeaconChallenged ? 0 : c.fakes - 1;
    FakeHost alpha;
    startEngine(alpha, QStringLiteral("Alpha"));
    const QString idAlpha = deviceIdOf(alpha.announced->publicKey());
    const auto fakes = identities(c.fakes);
    std::atomic<std::uint64_t> round{0};
    BeaconSender flood([&](BeaconWire &wire) {
        const std::uint64_t counter = wend::kBeaconSignedAnew | (wallClockMs() + round++);
        for (std::size_t i = 0; i < fakes.size(); ++i) {
            const std::string source = c.fromTheDevicesAddress ? std::string("127.0.0.1") : "127.0.8." + std::to_string(1 + i);
            wire.send(BeaconWire::signedBeacon(*fakes[i], "Fake", counter), source.c_str());
        }
    }, 500);
    const auto fakesIn = [](const QList<NearbyPeerDto> &list) {
        return std::count_if(list.begin(), list.end(), [](const NearbyPeerDto &p) { return p.displayName == QStringLiteral("Fake"); });
    };

    FakeHost watcher;
    const U64 first = startEngine(watcher, QStringLiteral("Watcher"), {idAlpha});
    auto before = collect(watchNearbyPeers(first), keep);
    ASSERT_TRUE(test::spinUntil([&] {
        return !before->items.isEmpty() && findPeer(before->items.last(), idAlpha) && fakesIn(before->items.last()) >= fakesListed;
    }, 10000)) << c.name << ": the fakes and the known device are listed";
    test::await(disposePresence(first));
    started.erase(std::find(started.begin(), started.end(), first));

    // Started again, the receiver knows nobody: the fakes' beacons arrive many times for each of
    // the known device's.
    const U64 again = startEngine(watcher, QStringLiteral("Watcher"), {idAlpha});
    auto peers = collect(watchNearbyPeers(again), keep);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idAlpha); }, 6000))
        << c.name << ": the known device is kept off the list";
    RecordProperty("listedAfterMs", static_cast<int>(clock.elapsed()));
    int listed = 0;
    constexpr int kSamples = 30;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(300);
        listed += findPeer(peers->items.last(), idAlpha) ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << c.name;
    EXPECT_GE(fakesIn(peers->items.last()), fakesListed) << c.name << ": the fakes are listed too";
    for (const auto &list : peers->items) {
        EXPECT_LE(list.size(), 64);
        const auto fromAlphasAddress = std::count_if(list.begin(), list.end(), [](const NearbyPeerDto &p) {
            return p.endpointHost == QStringLiteral("127.0.0.1");
        });
        EXPECT_LE(fromAlphasAddress, 8) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Campaigns, KnownDeviceAmongFakes,
                         ::testing::Values(FakesCase{"64 fakes of an address each", 64, false, false},
                                           FakesCase{"8 fakes from the known device's address", 8, true, false},
                                           FakesCase{"64 challenged fakes of an address each", 64, false, true},
                                           FakesCase{"8 challenged fakes from the known device's address", 8, true, true}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// A device that has just started knows nobody, while 64 fake devices of eight addresses beacon
// twice a second: they win the race for the places, but the addresses that already hold some
// cannot take the last of them, so a real device that starts beaconing then is listed within the
// usual seconds.
TEST_F(EnginePresence, AJustStartedDeviceListsARealDeviceBesideSixtyFourFakesOfEightAddresses)
{
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const auto fakes = identities(64);
    std::vector<wend::Bytes> beacons;
    for (const auto &fake : fakes)
        beacons.push_back(BeaconWire::signedBeacon(*fake, "Fake", 7));
    BeaconSender flood([&](BeaconWire &wire) {
        for (std::size_t i = 0; i < beacons.size(); ++i)
            wire.send(beacons[i], ("127.0.6." + std::to_string(1 + i % 8)).c_str());
    }, 500);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && peers->items.last().size() >= 48; }, 5000));
    test::runEventsFor(1000);

    FakeHost hostB;
    startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    EXPECT_TRUE(test::spinUntil([&] { return findPeer(peers->items.last(), idB).has_value(); }, 4000))
        << "the real device is listed within a few seconds";
    int listed = 0;
    constexpr int kSamples = 10;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(200);
        listed += findPeer(peers->items.last(), idB) ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << "and stays listed";
    for (const auto &list : peers->items) {
        const auto fakesListed = std::count_if(list.begin(), list.end(), [](const NearbyPeerDto &p) { return p.displayName == QStringLiteral("Fake"); });
        EXPECT_LE(fakesListed, 64 - 16) << "the last places are kept for addresses that hold none";
    }
}

// A receiver that has just started knows nobody, so any beacon of a device could be taken as fresh.
// Beacons recorded from a device that has since left, replayed in order from another address or
// its own, do not list it: a beacon signed longer ago than a moment is listed only once the
// device has proven its key at that address, and one that has left cannot.
TEST_F(EnginePresence, ARecordingOfADeviceThatLeftIsNotListedByAReceiverThatKnowsNobody)
{
    qputenv("WEND_BEACON_RECENT_MS", "1000");
    BeaconWire wire;
    std::vector<wend::Bytes> recording;
    {
        FakeHost hostB;
        const U64 b = startEngine(hostB, QStringLiteral("B"));
        const QString idB = deviceIdOf(hostB.announced->publicKey());
        for (int i = 0; i < 3; ++i) {
            recording.push_back(wire.capture(idB));
            ASSERT_FALSE(recording.back().empty());
        }
        test::await(disposePresence(b));
        started.erase(std::find(started.begin(), started.end(), b));
    }
    const auto recorded = wend::parseBeacon(recording.front().data(), recording.front().size());
    ASSERT_TRUE(recorded);
    const QString idB = QString::fromStdString(recorded->deviceId);
    test::runEventsFor(1500); // the recording is older than a moment now

    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    int listed = 0;
    for (int round = 0; round < 12; ++round) {
        const wend::Bytes &beacon = recording[static_cast<std::size_t>(round) % recording.size()];
        wire.send(beacon, round % 2 ? "127.0.0.9" : "127.0.0.1");
        test::runEventsFor(250);
        listed += !peers->items.isEmpty() && findPeer(peers->items.last(), idB) ? 1 : 0;
    }
    EXPECT_EQ(listed, 0) << "listed in " << listed << " of 12 samples";
    qunsetenv("WEND_BEACON_RECENT_MS");
}

// The other side of the same rule: a device whose clock is a minute off signs beacons that look
// old, and is listed once it has answered the challenge at its address.
TEST_F(EnginePresence, ADeviceWithAClockAMinuteOffIsListedOnceItProvesItself)
{
    wend::test::TestIdentity device;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.8"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::atomic<int> answered{0};
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            wend::SecureChannel channel(co_await acceptor.async_accept(boost::asio::use_awaitable));
            try {
                co_await channel.acceptHandshake(device.hello("Skewed"), device.signer());
                ++answered;
            } catch (const std::exception &) {
            }
        }
    }, boost::asio::detached);
    std::thread server([&] { io.run(); });

    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const QString id = QString::fromStdString(device.deviceId());
    std::atomic<std::uint64_t> round{0};
    BeaconSender sender([&](BeaconWire &wire) {
        const std::uint64_t counter = wend::kBeaconSignedAnew | (wallClockMs() - 60000 + round++);
        wire.send(BeaconWire::signedBeacon(device, "Skewed", counter, port), "127.0.0.8");
    }, 500);
    EXPECT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), id); }, 5000));
    // The watcher may list the device before the device's own side of the handshake has ended.
    EXPECT_TRUE(test::spinUntil([&] { return answered.load() >= 1; }, 5000)) << "the device was challenged at its address";
    boost::asio::post(io, [&] { acceptor.close(); io.stop(); });
    server.join();
}

// Ten thousand throwaway devices, each beaconing once a second, do not push a listed device off.
TEST_F(EnginePresence, ATenThousandDeviceFloodKeepsAListedDeviceListed)
{
    constexpr int kFlood = 10000;
    std::vector<wend::Bytes> beacons;
    for (int i = 0; i < kFlood; ++i) {
        const wend::test::TestIdentity fake;
        beacons.push_back(BeaconWire::signedBeacon(fake, "Flood", 3));
    }
    FakeHost hostB;
    FakeHost watcher;
    startEngine(hostB, QStringLiteral("B"));
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    auto peers = collect(watchNearbyPeers(w), keep);
    ASSERT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 15000));
    // Ten rounds a second of a tenth of the devices each.
    std::atomic<std::size_t> next{0};
    BeaconSender flood([&](BeaconWire &wire) {
        for (int i = 0; i < kFlood / 10; ++i) {
            const std::size_t n = next++ % beacons.size();
            wire.send(beacons[n], ("127.0.4." + std::to_string(1 + n % 16)).c_str());
        }
    }, 100);
    int listed = 0;
    constexpr int kSamples = 29;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(200);
        listed += findPeer(peers->items.last(), idB) ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << "listed in " << listed << " of " << kSamples << " samples";
}

// --- the challenge of a device first heard with a beacon signed a while ago ----------------------

// A TCP port on one loopback address that counts the connections made to it and closes each.
class CountingPort {
public:
    explicit CountingPort(const char *address)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr(address);
        ::bind(_fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
        ::listen(_fd, 128);
        socklen_t size = sizeof at;
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&at), &size);
        port = ntohs(at.sin_port);
        timeval wait{0, 50000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        _thread = std::thread([this] {
            while (!_stop) {
                const int client = ::accept(_fd, nullptr, nullptr);
                if (client >= 0) {
                    ++connections;
                    ::close(client);
                }
            }
        });
    }
    ~CountingPort()
    {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    std::uint16_t port = 0;
    std::atomic<int> connections{0};

private:
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The answer a device of the test's own gives to a challenge that names it.
wend::Bytes answerTo(const wend::test::TestIdentity &who, const wend::Challenge &challenge, std::uint64_t floor)
{
    wend::ChallengeAnswer answer;
    answer.key = who.hello("").identityKey;
    answer.revision = BeaconWire::kRevision;
    answer.nonces = {challenge.nonce};
    answer.floor = floor;
    wend::Bytes datagram = wend::answerBody(answer);
    const wend::Bytes signature = who.sign(wend::answerSignatureInput(datagram));
    datagram.insert(datagram.end(), signature.begin(), signature.end());
    return datagram;
}

// Listens on the discovery group for the challenges that name `key` and hands each to `answer`,
// on a thread of its own, until it goes away.
class ChallengeAnswerer {
public:
    ChallengeAnswerer(wend::Bytes key, std::function<void(BeaconWire &, const wend::Challenge &)> answer)
        : _thread([this, key = std::move(key), answer = std::move(answer)] {
              BeaconWire wire;
              while (!_stop) {
                  const wend::Bytes datagram = wire.next(50);
                  if (!wend::isChallenge(datagram.data(), datagram.size()))
                      continue;
                  const auto challenge = wend::decodeChallenge(datagram.data(), datagram.size());
                  if (challenge && std::find(challenge->keys.begin(), challenge->keys.end(), key) != challenge->keys.end())
                      answer(wire, *challenge);
              }
          })
    {
    }
    ~ChallengeAnswerer()
    {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Anyone can put any source address on a datagram: throwaway keys beaconing "a while ago" from
// the addresses of other hosts, naming a port there, would make every receiver connect to it. A
// receiver asks them on the discovery group instead, and the few connections left for devices
// that never answer are bounded per target and in all, and never go where one failed.
TEST_F(EnginePresence, ForgedBeaconsMakeAReceiverConnectToNoHostOfTheirChoosing)
{
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    constexpr int kTargets = 8;
    std::vector<std::unique_ptr<CountingPort>> targets;
    for (int t = 0; t < kTargets; ++t)
        targets.push_back(std::make_unique<CountingPort>(("127.0.7." + std::to_string(1 + t)).c_str()));
    const auto fakes = identities(400);
    std::vector<wend::Bytes> beacons;
    for (std::size_t i = 0; i < fakes.size(); ++i) {
        const std::uint64_t old = wend::kBeaconSignedAnew | (wallClockMs() - 60000);
        beacons.push_back(BeaconWire::signedBeacon(*fakes[i], "Forged", old, targets[i % kTargets]->port));
    }
    // 200 forged beacons a second, each of a key not heard before, for 7 s.
    std::atomic<std::size_t> next{0};
    {
        BeaconSender flood([&](BeaconWire &wire) {
            for (int i = 0; i < 20 && next < beacons.size(); ++i) {
                const std::size_t n = next++;
                wire.send(beacons[n], ("127.0.7." + std::to_string(1 + n % kTargets)).c_str());
            }
            if (next >= beacons.size())
                next = 0;
        }, 100);
        test::runEventsFor(7000);
    }
    int total = 0;
    for (const auto &target : targets) {
        EXPECT_LE(target->connections.load(), 1) << "one connection to a target, which then counts as refused";
        total += target->connections.load();
    }
    EXPECT_LE(total, 6) << "a few connections a minute in all";
    for (const auto &list : peers->items)
        EXPECT_TRUE(list.isEmpty()) << "and none of the forged devices is listed";
}

// A device whose clock is a minute behind answers the challenge on the discovery group and is
// listed at once, though nothing listens at the port it announces: no connection is needed.
TEST_F(EnginePresence, ADeviceThatAnswersItsChallengeIsListedWithoutAConnection)
{
    wend::test::TestIdentity device;
    CountingPort port("127.0.0.8");
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const QString id = QString::fromStdString(device.deviceId());
    const wend::Bytes key = device.hello("").identityKey;
    std::atomic<std::uint64_t> counter{wend::kBeaconSignedAnew | (wallClockMs() - 60000)};
    std::atomic<int> challenges{0};
    ChallengeAnswerer answerer(key, [&](BeaconWire &wire, const wend::Challenge &challenge) {
        ++challenges;
        wire.send(answerTo(device, challenge, counter + 1), "127.0.0.8");
    });
    BeaconSender sender([&](BeaconWire &wire) {
        wire.send(BeaconWire::signedBeacon(device, "Skewed", ++counter, port.port), "127.0.0.8");
    }, 500);
    EXPECT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), id); }, 2500));
    EXPECT_GE(challenges.load(), 1);
    EXPECT_EQ(port.connections.load(), 0) << "nothing was sent to the address the beacon names";
}

// An answer proves nothing unless its nonce is one of the receiver's and the device signed it.
TEST_F(EnginePresence, AnAnswerWithAnotherNonceOrSignatureListsNothing)
{
    wend::test::TestIdentity device;
    wend::test::TestIdentity impostor;
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const QString id = QString::fromStdString(device.deviceId());
    const wend::Bytes key = device.hello("").identityKey;
    std::atomic<std::uint64_t> counter{wend::kBeaconSignedAnew | (wallClockMs() - 60000)};
    std::atomic<int> answered{0};
    ChallengeAnswerer answerer(key, [&](BeaconWire &wire, const wend::Challenge &challenge) {
        // Signed by another key, and a nonce the receiver never sent.
        wend::Bytes forged = answerTo(impostor, challenge, 0);
        std::copy(key.begin(), key.end(), forged.begin() + 5);
        wire.send(forged, "127.0.0.8");
        wend::Challenge other = challenge;
        other.nonce[0] ^= 1;
        wire.send(answerTo(device, other, 0), "127.0.0.8");
        ++answered;
    });
    BeaconSender sender([&](BeaconWire &wire) {
        wire.send(BeaconWire::signedBeacon(device, "Skewed", ++counter, 9), "127.0.0.8");
    }, 500);
    EXPECT_TRUE(test::spinUntil([&] { return answered.load() >= 2; }, 4000));
    test::runEventsFor(1000);
    for (const auto &list : peers->items)
        EXPECT_FALSE(findPeer(list, id)) << "listed on an answer it did not give";
}

// A device started again with its clock set back a minute signs beacons older than those of its
// earlier start. It is heard again within a beacon or two, once it has answered the challenge
// that its first such beacon brings, while the beacons of its earlier start, replayed from its
// own address and another, stay refused: those heard before and later ones heard nowhere.
TEST_F(EnginePresence, ADeviceStartedAgainWithItsClockSetBackIsHeardAtOnceWhileItsEarlierStartStaysRefused)
{
    FakeHost hostB;
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    const wend::Bytes earlierStart(16, 0x5e);
    const std::uint64_t ahead = wend::kBeaconSignedAnew | (wallClockMs() + 60000);
    const auto earlier = [&](std::uint64_t step) {
        return BeaconWire::signedBeacon(*hostB.announced, "Earlier start", ahead + step * 1000, earlierStart);
    };
    // B's earlier start, with its clock a minute ahead (listed here without a challenge).
    qputenv("WEND_BEACON_RECENT_MS", "120000");
    BeaconWire wire;
    for (std::uint64_t step = 0; step < 3; ++step)
        wire.send(earlier(step), "127.0.0.1");
    const bool listedBefore = test::spinUntil([&] {
        const auto peer = peers->items.isEmpty() ? std::nullopt : findPeer(peers->items.last(), idB);
        return peer && peer->displayName == QStringLiteral("Earlier start");
    }, 3000);
    qunsetenv("WEND_BEACON_RECENT_MS");
    ASSERT_TRUE(listedBefore);

    QElapsedTimer clock;
    clock.start();
    startEngine(hostB, QStringLiteral("B"));
    EXPECT_TRUE(test::spinUntil([&] {
        const auto peer = findPeer(peers->items.last(), idB);
        return peer && peer->displayName == QStringLiteral("B");
    }, 5000)) << "the device started again is hidden";
    const qint64 heardAfter = clock.elapsed();
    RecordProperty("heardAfterMs", static_cast<int>(heardAfter));
    const int from = peers->items.size() - 1;

    std::atomic<std::uint64_t> step{0};
    BeaconSender replay([&](BeaconWire &out) {
        const std::uint64_t n = step++;
        out.send(earlier(n % 3), n % 2 ? "127.0.0.9" : "127.0.0.1");
        out.send(earlier(3 + n), n % 2 ? "127.0.0.1" : "127.0.0.9"); // never heard here
    }, 50);
    int listed = 0;
    constexpr int kSamples = 10;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(300);
        const auto peer = findPeer(peers->items.last(), idB);
        listed += peer && peer->displayName == QStringLiteral("B") && peer->endpointHost == QStringLiteral("127.0.0.1") ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << "listed as the new start in " << listed << " of " << kSamples << " (heard after "
                                << heardAfter << " ms)";
    for (int i = std::max(from, 0); i < peers->items.size(); ++i) {
        const auto peer = findPeer(peers->items.at(i), idB);
        EXPECT_FALSE(peer && peer->displayName == QStringLiteral("Earlier start")) << "a beacon of the earlier start counted";
    }
}

// A device of an earlier build answers no challenge on the group, only handshakes at the port its
// beacons announce, a new one at every start. Started again with its clock set back a minute,
// its beacons are older than those of its earlier start: it is heard again once it has proven
// its key at the port of its new start, not once its clock has caught up, while the beacons of
// its earlier start, whose port nobody answers on now, stay refused.
TEST_F(EnginePresence, ADeviceOfAnEarlierBuildStartedAgainWithItsClockSetBackIsHeardOnceItAnswersAtItsNewPort)
{
    wend::test::TestIdentity device;
    const QString id = QString::fromStdString(device.deviceId());
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    using boost::asio::ip::tcp;
    auto earlierPort = std::make_unique<tcp::acceptor>(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.8"), 0));
    tcp::acceptor newPort(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.8"), 0));
    const std::uint16_t earlier = earlierPort->local_endpoint().port();
    const std::uint16_t now = newPort.local_endpoint().port();
    std::atomic<int> provenAtNewPort{0};
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            wend::SecureChannel channel(co_await newPort.async_accept(boost::asio::use_awaitable));
            try {
                wend::PeerHello hello = device.hello("New start");
                hello.tcpPort = now;
                co_await channel.acceptHandshake(hello, device.signer());
                ++provenAtNewPort;
            } catch (const std::exception &) {
            }
        }
    }, boost::asio::detached);
    std::thread server([&] { io.run(); });
    const auto stopServer = qScopeGuard([&] {
        boost::asio::post(io, [&] {
            earlierPort->close();
            newPort.close();
            io.stop();
        });
        server.join();
    });

    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    const auto listedAs = [&](const QString &name) {
        const auto peer = peers->items.isEmpty() ? std::nullopt : findPeer(peers->items.last(), id);
        return peer && peer->displayName == name;
    };
    const wend::Bytes earlierStart(16, 0x31);
    const wend::Bytes newStart(16, 0x32);
    const std::uint64_t earlierClock = wend::kBeaconSignedAnew | wallClockMs();
    const auto earlierBeacon = [&](std::uint64_t step) {
        return BeaconWire::signedBeacon(device, "Earlier start", earlierClock + step * 500, earlier, earlierStart);
    };
    {
        std::atomic<std::uint64_t> step{0};
        BeaconSender first([&](BeaconWire &wire) { wire.send(earlierBeacon(step++), "127.0.0.8"); }, 500);
        ASSERT_TRUE(test::spinUntil([&] { return listedAs(QStringLiteral("Earlier start")); }, 5000));
        test::runEventsFor(1000);
    }
    boost::asio::post(io, [&] { earlierPort->close(); });

    QElapsedTimer clock;
    clock.start();
    const std::uint64_t setBack = wend::kBeaconSignedAnew | (wallClockMs() - 60000);
    std::atomic<std::uint64_t> step{0};
    BeaconSender second([&](BeaconWire &wire) {
        wire.send(BeaconWire::signedBeacon(device, "New start", setBack + step++ * 500, now, newStart), "127.0.0.8");
    }, 500);
    EXPECT_TRUE(test::spinUntil([&] { return listedAs(QStringLiteral("New start")); }, 15000))
        << "the device started again is hidden";
    const qint64 heardAfter = clock.elapsed();
    RecordProperty("heardAfterMs", static_cast<int>(heardAfter));
    EXPECT_GE(provenAtNewPort.load(), 1) << "the device was asked at its new port";

    // Its earlier start's beacons, heard before and never heard, from its address and another.
    const int from = peers->items.size() - 1;
    std::atomic<std::uint64_t> replayed{0};
    BeaconSender replay([&](BeaconWire &wire) {
        const std::uint64_t n = replayed++;
        wire.send(earlierBeacon(n % 3), n % 2 ? "127.0.0.9" : "127.0.0.8");
        wire.send(earlierBeacon(100 + n), "127.0.0.8");
    }, 50);
    int listed = 0;
    constexpr int kSamples = 10;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(300);
        listed += listedAs(QStringLiteral("New start")) ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << "listed as the new start in " << listed << " of " << kSamples << " (heard after "
                                << heardAfter << " ms)";
    for (int i = std::max(from, 0); i < peers->items.size(); ++i) {
        const auto peer = findPeer(peers->items.at(i), id);
        EXPECT_FALSE(peer && peer->displayName == QStringLiteral("Earlier start")) << "a beacon of the earlier start counted";
    }
}

// What hostile peers do to keep a device whose beacons look old off the list: replay one of its
// beacons every 20 ms from another address, or hold the challenges with 100 beacons a second of
// throwaway keys from eight addresses that never answer. The device is listed at its own
// address within a few seconds either way, and stays listed.
struct ChallengeCampaign {
    const char *name;
    bool replay;
    bool throwaways;
};
class ChallengeUnderAttack : public EnginePresence, public ::testing::WithParamInterface<ChallengeCampaign> {};

TEST_P(ChallengeUnderAttack, ListsTheRealDeviceAtItsOwnAddress)
{
    const ChallengeCampaign c = GetParam();
    // Every beacon of a real device then looks old to a receiver that knows nobody.
    qputenv("WEND_BEACON_RECENT_MS", "1");
    BeaconWire wire;
    FakeHost hostB;
    startEngine(hostB, QStringLiteral("B"));
    const QString idB = deviceIdOf(hostB.announced->publicKey());
    const wend::Bytes recorded = wire.capture(idB);
    ASSERT_FALSE(recorded.empty());
    const auto fakes = identities(c.throwaways ? 400 : 0);
    std::vector<wend::Bytes> beacons;
    for (const auto &fake : fakes)
        beacons.push_back(BeaconWire::signedBeacon(*fake, "Fake", wend::kBeaconSignedAnew | (wallClockMs() - 60000), 9));
    std::atomic<std::size_t> next{0};
    BeaconSender attack([&](BeaconWire &out) {
        if (c.replay)
            out.send(recorded, "127.0.0.9");
        for (int i = 0; i < 2 && !beacons.empty(); ++i) {
            const std::size_t n = next++ % beacons.size();
            out.send(beacons[n], ("127.0.8." + std::to_string(1 + n % 8)).c_str());
        }
    }, 20);
    FakeHost watcher;
    const U64 w = startEngine(watcher, QStringLiteral("Watcher"));
    auto peers = collect(watchNearbyPeers(w), keep);
    EXPECT_TRUE(test::spinUntil([&] { return !peers->items.isEmpty() && findPeer(peers->items.last(), idB); }, 5000))
        << c.name;
    int listed = 0;
    constexpr int kSamples = 10;
    for (int sample = 0; sample < kSamples; ++sample) {
        test::runEventsFor(200);
        const auto peer = findPeer(peers->items.last(), idB);
        listed += peer && peer->endpointHost == QStringLiteral("127.0.0.1") ? 1 : 0;
    }
    EXPECT_EQ(listed, kSamples) << c.name << ": listed at its own address in " << listed << " of " << kSamples;
    qunsetenv("WEND_BEACON_RECENT_MS");
}

INSTANTIATE_TEST_SUITE_P(Campaigns, ChallengeUnderAttack,
                         ::testing::Values(ChallengeCampaign{"its beacon replayed from another address", true, false},
                                           ChallengeCampaign{"throwaway keys of eight addresses", false, true},
                                           ChallengeCampaign{"both at once", true, true}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
