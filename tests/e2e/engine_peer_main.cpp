// One host of the two-host engine check: announces itself on WENDRO_INTERFACE through the real
// engine library, finds the other host, and either sends it a Quick Text (host a) or waits for
// one (host b). Exits 0 on success.
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

using namespace wendro::engine;

namespace {

// The text ends in a character outside ASCII, so host b's exact comparison also fails when the
// encoding is damaged on the way.
const QString kText = QStringLiteral("Quick Text over the veth pair ✓");

// Makes a new Ed25519 key for this run. The context is freed here, but the key stays allocated
// because the callback from hostFor() goes on using it.
EVP_PKEY *newKey()
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

PlatformCallback hostFor(EVP_PKEY *key)
{
    // Captures the raw key pointer, so the key must outlive every call the engine makes. The body
    // has no co_await and a QCoro task starts at once, so it ends within the call, while its
    // capture still exists.
    return [key](PlatformOperationDto op) -> QCoro::Task<PlatformOperationResultDto> {
        PlatformOperationResultDto result;
        if (op.kind == PlatformOperationKindDto::identityPublicKey) {
            result.bytes = QByteArray(32, 0);
            std::size_t len = 32;
            EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(result.bytes.data()), &len);
        } else if (op.kind == PlatformOperationKindDto::identitySign) {
            result.bytes = QByteArray(64, 0);
            std::size_t len = 64;
            EVP_MD_CTX *ctx = EVP_MD_CTX_new();
            // The digest argument is null because Ed25519 does its own hashing; for the same
            // reason the signature is made in one call over the whole of op.bytes.
            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(result.bytes.data()), &len,
                           reinterpret_cast<const unsigned char *>(op.bytes.constData()), op.bytes.size());
            EVP_MD_CTX_free(ctx);
        } else {
            result.errorCode = StableErrorCode::invalidInput;
        }
        co_return result;
    };
}

QCoro::Task<int> runHost()
{
    const bool sender = qEnvironmentVariable("WENDRO_HOST") == QStringLiteral("a");
    // Each step needs the one before it: the presence is created for the session's id, and
    // browsing and the streams below take the presence id.
    co_await EngineBridge::instance().init();
    const U64 session = co_await createTransferSessionEngine();
    const U64 presence = co_await createPresenceEngine(session);
    const QString name = sender ? QStringLiteral("host a") : QStringLiteral("host b");
    co_await startPresence(presence, name, PeerPlatformDto::linux, true, qEnvironmentVariable("WENDRO_INTERFACE"),
                           std::nullopt, hostFor(newKey()));
    co_await startBrowsing(presence);
    const QString peerAddress = qEnvironmentVariable("WENDRO_PEER_ADDRESS");

    if (!sender) {
        auto texts = watchIncomingQuickTexts(presence);
        // Only the first text counts: a different text, or one from another address, ends host b
        // with 1.
        auto it = co_await texts.begin();
        if (it != texts.end() && (*it).text == kText && (*it).peer.endpointHost == peerAddress) {
            std::printf("host b received the Quick Text from %s\n", qPrintable((*it).peer.displayName));
            co_return 0;
        }
        co_return 1;
    }
    auto peers = watchNearbyPeers(presence);
    auto it = co_await peers.begin();
    // Each item is a whole list of peers, so the search starts again on every update until the
    // expected address appears.
    while (it != peers.end()) {
        for (const NearbyPeerDto &peer : *it) {
            if (peer.endpointHost == peerAddress) {
                co_await sendQuickText(presence, peer, kText);
                std::printf("host a delivered the Quick Text to %s\n", qPrintable(peer.displayName));
                co_return 0;
            }
        }
        co_await ++it;
    }
    co_return 1;
}

// A plain function, not a lambda: a coroutine lambda's captures die with the lambda object.
QCoro::Task<void> runAndExit()
{
    // Starts as failure, so an exception leaves 1 in place.
    int status = 1;
    try {
        status = co_await runHost();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "engine peer failed: %s\n", e.what());
    }
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Deferred into the event loop, because QCoreApplication::exit() has no effect before exec()
    // runs.
    QTimer::singleShot(0, &app, [] { runAndExit(); });
    // A safety net only: a host that hears nothing gives up after a minute.
    QTimer::singleShot(60000, &app, [] {
        std::fprintf(stderr, "engine peer gave up waiting\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}
