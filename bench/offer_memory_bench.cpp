// The resident memory that large offer descriptions cost a receiving engine: devices of their own
// offer one large folder each (many files, a description near the 64 MiB cap) to the real engine,
// loaded through the bridge, and the process's VmRSS is read after each offer was listed or
// refused, and after all of them ended. The baseline is the same process just before the first
// offer, with the encoded description already in memory (the senders share it).
//
//   offer_memory_bench [offers (9)] [files (1,000,000)]
//
// WEND_TRANSFER_FFI_DIR picks the engine library (the build's bin folder by default), so two
// builds of the engine can be compared. Run on demand; not a test.
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"
#include "support/async_test.h"
#include "support/discovery_port.h"
#include "support/engine_test_identity.h"
#include "support/stream_collector.h"
#include "unit/engine/hostile_peer.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using namespace wendro;
using namespace wendro::engine;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The identity operations of a host, answered with a key of the bench's own.
PlatformCallback hostOf(std::shared_ptr<wend::test::TestIdentity> identity)
{
    return [identity](PlatformOperationDto op) -> QCoro::Task<PlatformOperationResultDto> {
        PlatformOperationResultDto result;
        if (op.kind == PlatformOperationKindDto::identityPublicKey) {
            const wend::Bytes key = identity->hello("").identityKey;
            result.bytes = QByteArray(reinterpret_cast<const char *>(key.data()), static_cast<qsizetype>(key.size()));
        } else if (op.kind == PlatformOperationKindDto::identitySign) {
            const wend::Bytes signature = identity->sign(wend::Bytes(op.bytes.begin(), op.bytes.end()));
            result.bytes = QByteArray(reinterpret_cast<const char *>(signature.data()), static_cast<qsizetype>(signature.size()));
        } else {
            result.errorCode = StableErrorCode::invalidInput;
        }
        result.identitySource = IdentitySourceDto::linuxKeyfileEd25519;
        co_return result;
    };
}

// A folder of `files` files in its top level, each with a path of 46 bytes.
wend::Bytes largeDescription(int files)
{
    wend::OfferDescription offer;
    offer.transferId = "0123456789abcdef0123456789abcdef";
    offer.fileName = "Large";
    offer.isFolder = true;
    offer.files.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "member-%08d-abcdefghijklmnopqrstuvwxyz012.bin", i);
        offer.files.push_back({path, 1});
    }
    offer.sizeBytes = static_cast<std::uint64_t>(files);
    return wend::encodeOffer(offer);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int offers = argc > 1 ? std::atoi(argv[1]) : 9;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000000;
    qputenv("WEND_LOG_LEVEL", "error");
    // Every offer still waits when the last one arrives, however slowly an engine decodes them.
    qputenv("WEND_OFFER_TTL_MS", "600000");
    qputenv("WEND_DISCOVERY_PORT", QByteArray::number(test::processDiscoveryPort()));
    if (qEnvironmentVariableIsEmpty("WEND_TRANSFER_FFI_DIR"))
        qputenv("WEND_TRANSFER_FFI_DIR", QCoreApplication::applicationDirPath().toUtf8() + "/../bin");
    test::await(EngineBridge::instance().init());

    std::vector<QCoro::Task<void>> keep;
    auto receiverKey = std::make_shared<wend::test::TestIdentity>();
    auto watcherKey = std::make_shared<wend::test::TestIdentity>();
    const U64 session = test::await(createTransferSessionEngine());
    const U64 receiver = test::await(createPresenceEngine(session));
    test::await(startPresence(receiver, QStringLiteral("Receiver"), PeerPlatformDto::linux, true, QStringLiteral("lo"), std::nullopt,
                              hostOf(receiverKey)));
    const U64 watcherSession = test::await(createTransferSessionEngine());
    const U64 watcher = test::await(createPresenceEngine(watcherSession));
    test::await(startPresence(watcher, QStringLiteral("Watcher"), PeerPlatformDto::linux, true, QStringLiteral("lo"), std::nullopt,
                              hostOf(watcherKey)));
    test::await(startBrowsing(watcher));
    auto peers = std::make_shared<wendro::test::Collected<QList<NearbyPeerDto>>>();
    auto listed = std::make_shared<wendro::test::Collected<QList<IncomingTransferOfferDto>>>();
    keep.push_back(wendro::test::collectInto(watchNearbyPeers(watcher), peers));
    keep.push_back(wendro::test::collectInto(watchIncomingOffers(receiver), listed));
    const QString receiverId = QString::fromStdString(receiverKey->deviceId());
    std::optional<NearbyPeerDto> found;
    test::spinUntil([&] {
        for (const auto &peer : peers->items.isEmpty() ? QList<NearbyPeerDto>{} : peers->items.last()) {
            if (peer.deviceId == receiverId)
                found = peer;
        }
        return found.has_value();
    }, 15000);
    if (!found) {
        std::fprintf(stderr, "the receiver was not discovered\n");
        return 2;
    }
    const tcp::endpoint to(asio::ip::make_address(found->endpointHost.toStdString()), found->endpointPort);

    const wend::Bytes blob = largeDescription(files);
    malloc_trim(0);
    const double baseline = residentMiB();
    std::printf("description: %.1f MiB, %d files; baseline VmRSS %.1f MiB\n", blob.size() / 1048576.0, files, baseline);

    auto hostile = std::make_unique<wend::test::HostilePeer>();
    wend::test::HostilePeer &peer = *hostile;
    std::vector<std::unique_ptr<wend::test::TestIdentity>> senders;
    std::atomic<int> answers{0};
    std::atomic<int> refusals{0};
    for (int i = 0; i < offers; ++i) {
        senders.push_back(std::make_unique<wend::test::TestIdentity>());
        wend::test::TestIdentity *who = senders.back().get();
        const std::string from = "127.0.0." + std::to_string(2 + i);
        std::atomic<bool> sent{false};
        peer.spawn([&, who, from]() -> asio::awaitable<void> {
            auto channel = co_await peer.connect(to, receiverId.toStdString(), *who, from);
            std::size_t pos = 0;
            do {
                const std::size_t n = std::min(wend::kOfferPart, blob.size() - pos);
                wend::WireWriter part;
                part.little(static_cast<std::uint8_t>(wend::MessageType::offer));
                wend::write(part, pos + n < blob.size());
                wend::write(part, wend::Bytes(blob.begin() + static_cast<std::ptrdiff_t>(pos),
                                              blob.begin() + static_cast<std::ptrdiff_t>(pos + n)));
                co_await channel->send(part.bytes);
                pos += n;
            } while (pos < blob.size());
            sent = true;
            peer.hold(channel);
            try {
                const wend::Bytes answer = co_await channel->receive();
                if (!answer.empty() && answer[0] == static_cast<std::uint8_t>(wend::MessageType::refuse))
                    ++refusals;
            } catch (const std::exception &) {
            }
            ++answers;
        });
        const int before = refusals.load();
        const auto listedNow = [&] { return listed->items.isEmpty() ? 0 : static_cast<int>(listed->items.last().size()); };
        const int listedBefore = listedNow();
        test::spinUntil([&] { return sent.load() && (refusals.load() > before || listedNow() > listedBefore); }, 60000);
        test::spinUntil([] { return false; }, 300);
        const double now = residentMiB();
        std::printf("offer %d %s: VmRSS %.1f MiB (+%.1f over the baseline; %d listed)\n", i + 1,
                    refusals.load() > before ? "refused" : "listed", now, now - baseline, listedNow());
    }

    // Every sender leaves: the offers end and the receiver lists none.
    hostile.reset();
    test::spinUntil([&] { return !listed->items.isEmpty() && listed->items.last().isEmpty(); }, 60000);
    test::spinUntil([] { return false; }, 1000);
    const double after = residentMiB();
    std::printf("after the senders left: VmRSS %.1f MiB (+%.1f over the baseline)\n", after, after - baseline);
    test::await(disposePresence(receiver));
    test::await(disposePresence(watcher));
    return 0;
}
