// The real engine library, loaded through the bridge: two presence engines of one process talk
// over loopback, each with a platform handler holding its own Ed25519 key.
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"
#include "engine/engine_errors.h"
#include "engine/engine_runtime.h"
#include "support/async_test.h"
#include "support/stream_collector.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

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

// A host that answers the identity operations; `signer` may differ from the announced key.
struct FakeHost {
    std::shared_ptr<Ed25519Key> announced = std::make_shared<Ed25519Key>();
    std::shared_ptr<Ed25519Key> signer = announced;
    int signatures = 0;

    PlatformCallback callback()
    {
        return [this](PlatformOperationDto op) -> QCoro::Task<PlatformOperationResultDto> {
            PlatformOperationResultDto result;
            if (op.kind == PlatformOperationKindDto::identityPublicKey) {
                result.bytes = announced->publicKey();
            } else if (op.kind == PlatformOperationKindDto::identitySign) {
                ++signatures;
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
        const int port = 40000 + static_cast<int>(QCoreApplication::applicationPid() % 20000);
        qputenv("WEND_DISCOVERY_PORT", QByteArray::number(port));
        qputenv("WEND_TRANSFER_FFI_DIR", QByteArrayLiteral(WENDRO_ENGINE_DIR));
        if (!EngineBridge::instance().isInitialized())
            test::await(EngineBridge::instance().init());
    }

    void SetUp() override { session = test::await(createTransferSessionEngine()); }

    U64 startEngine(FakeHost &host, const QString &name)
    {
        const U64 id = test::await(createPresenceEngine(session));
        test::await(startPresence(id, name, PeerPlatformDto::linux, true, QStringLiteral("lo"), std::nullopt,
                                  host.callback()));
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
    const int signedBefore = forger.signatures;
    test::spinUntil([] { return false; }, 2500);
    EXPECT_GE(forger.signatures, signedBefore);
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

} // namespace
