#include "engine/engine_errors.h"
#include "infrastructure/transfer/engine_record_mapping.h"
#include "infrastructure/transfer/engine_transfer_session_repository.h"
#include "l10n/transfer_error_messages.h"
#include "support/async_test.h"
#include "support/dispatch_only_platform.h"
#include "support/non_ranking_engine_api.h"
#include "support/stream_collector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>

using namespace wendro;
using namespace wendro::peer_transfer;
using engine::TransferApiError;
using engine::TransferSnapshotDto;
using engine::U64;

namespace {

// Snapshots pushed by the test reach every open watch stream.
class SnapshotFeed {
public:
    struct Listener {
        std::deque<std::optional<TransferSnapshotDto>> queue; // nullopt: end of stream
        std::optional<channel::OneShotEvent> waiter;
        void wake()
        {
            if (waiter) {
                auto w = std::move(*waiter);
                waiter.reset();
                w.set({});
            }
        }
    };
    std::vector<std::shared_ptr<Listener>> listeners;

    void push(const TransferSnapshotDto &dto)
    {
        for (auto &l : listeners) {
            l->queue.push_back(dto);
            l->wake();
        }
    }

    static QCoro::AsyncGenerator<TransferSnapshotDto> stream(std::shared_ptr<Listener> l)
    {
        for (;;) {
            while (l->queue.empty()) {
                channel::OneShotEvent ev;
                l->waiter = ev;
                co_await ev;
            }
            auto item = l->queue.front();
            l->queue.pop_front();
            if (!item)
                co_return;
            co_yield *item;
        }
    }
};

class FakeEngineApi : public test::NonRankingEngineApi {
public:
    int created = 0;
    QList<U64> cancelled;
    QList<U64> disposed;
    std::optional<TransferApiError> failCalls;
    std::optional<TransferApiError> failWatch;
    SnapshotFeed feed;

    [[noreturn]] static void unused() { throw core::StateError(QStringLiteral("not used by these tests")); }

    QCoro::Task<engine::TransferCapabilityDto> acceptOffer(U64, QString, QString, engine::CommitProfileDto,
                                                           engine::PlatformCallback) override
    {
        unused();
    }
    QCoro::Task<void> cancel(U64 id) override
    {
        cancelled.append(id);
        if (failCalls)
            throw engine::TransferApiException(*failCalls);
        co_return;
    }
    QCoro::Task<void> cancelOutgoingOffer(U64) override { unused(); }
    QCoro::Task<U64> createPresenceEngine(U64) override { unused(); }
    QCoro::Task<U64> createTransferSessionEngine() override
    {
        ++created;
        co_return 77;
    }
    QCoro::Task<void> dispose(U64 id) override
    {
        disposed.append(id);
        if (failCalls)
            throw engine::TransferApiException(*failCalls);
        co_return;
    }
    QCoro::Task<void> disposePresence(U64) override { unused(); }
    QCoro::Task<void> rejectOffer(U64, QString) override { unused(); }
    QCoro::Task<engine::TransferCapabilityDto> sendOffer(U64, engine::NearbyPeerDto, std::optional<QString>,
                                                         std::optional<bool>, QString, QString, U64,
                                                         std::optional<QString>,
                                                         std::optional<engine::TransferFolderDto>) override
    {
        unused();
    }
    QCoro::Task<void> sendQuickText(U64, engine::NearbyPeerDto, QString) override { unused(); }
    QCoro::Task<void> setReceiveEnabled(U64, bool) override { unused(); }
    QCoro::Task<void> startBrowsing(U64) override { unused(); }
    QCoro::Task<void> startPresence(U64, QString, engine::PeerPlatformDto, bool, std::optional<QString>,
                                    std::optional<engine::U32>, engine::PlatformCallback) override
    {
        unused();
    }
    QCoro::Task<void> stopBrowsing(U64) override { unused(); }
    QCoro::Task<bool> verifyDeviceIdentity(QString, QByteArray) override { unused(); }
    QCoro::AsyncGenerator<QList<engine::IncomingTransferOfferDto>> watchIncomingOffers(U64) override { unused(); }
    QCoro::AsyncGenerator<engine::IncomingQuickTextDto> watchIncomingQuickTexts(U64) override { unused(); }
    QCoro::AsyncGenerator<QList<engine::NearbyPeerDto>> watchNearbyPeers(U64) override { unused(); }
    QCoro::AsyncGenerator<TransferSnapshotDto> watchSnapshots(U64 id) override
    {
        EXPECT_EQ(id, 77);
        if (failWatch)
            return failing(*failWatch);
        auto listener = std::make_shared<SnapshotFeed::Listener>();
        feed.listeners.push_back(listener);
        return SnapshotFeed::stream(listener);
    }

    static QCoro::AsyncGenerator<TransferSnapshotDto> failing(TransferApiError error)
    {
        throw engine::TransferApiException(error);
        co_return;
    }
};

class FakePlatform : public test::DispatchOnlyPlatform {
public:
    QList<PlatformOperationDto> received;
    PlatformOperationResultDto answer;
    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto op) override
    {
        received.append(op);
        co_return answer;
    }
};

using Watcher = wendro::test::Collected<TransferSnapshot>;

class SessionRepository : public ::testing::Test {
protected:
    FakeEngineApi api;
    FakePlatform platform;
    GeneratedEngineTransferBridge bridge{platform, api};
    EngineTransferSessionRepository repository{bridge};
    std::vector<QCoro::Task<void>> keep;

    std::shared_ptr<Watcher> watch()
    {
        auto out = std::make_shared<Watcher>();
        keep.push_back(wendro::test::collectInto(repository.watch(), out));
        return out;
    }
};

TransferSnapshotDto snapshot(engine::TransferStageDto stage)
{
    TransferSnapshotDto dto;
    dto.stage = stage;
    dto.transferredBytes = 5;
    dto.totalBytes = 10;
    dto.completedFiles = 1;
    dto.totalFiles = 2;
    dto.sourceBlake3 = QStringLiteral("ab");
    dto.targetBlake3 = QStringLiteral("ab");
    return dto;
}

TEST_F(SessionRepository, EveryListenerGetsEverySnapshotFromOneSessionEngine)
{
    auto first = watch();
    auto second = watch();
    ASSERT_TRUE(test::spinUntil([&] { return api.feed.listeners.size() == 2; }));
    EXPECT_TRUE(first->items.isEmpty()) << "nothing until the engine reports";
    api.feed.push(snapshot(engine::TransferStageDto::transferring));
    api.feed.push(snapshot(engine::TransferStageDto::disposed));
    ASSERT_TRUE(test::spinUntil([&] { return first->items.size() == 2 && second->items.size() == 2; }));
    EXPECT_EQ(api.created, 1) << "one session engine per process";
    EXPECT_EQ(first->items[0].stage, PeerTransferStage::transferring);
    EXPECT_EQ(first->items[0].transferredBytes, 5);
    EXPECT_EQ(first->items[0].sourceBlake3, QStringLiteral("ab"));
    EXPECT_EQ(second->items[1].stage, PeerTransferStage::cancelled) << "a disposed session reads as cancelled";
}

TEST_F(SessionRepository, AListenerThatCancelsStopsAtOnceAndTheOthersKeepListening)
{
    const int before = core::liveSubscriptions();
    auto kept = watch();
    auto cancelledOut = std::make_shared<Watcher>();
    core::Subscription<TransferSnapshot> cancelling = repository.watch();
    auto read = [](core::Subscription<TransferSnapshot> &in, std::shared_ptr<Watcher> out) -> QCoro::Task<void> {
        while (std::optional<TransferSnapshot> snapshot = co_await in.next())
            out->items.append(*snapshot);
        out->ended = true;
    };
    keep.push_back(read(cancelling, cancelledOut));
    ASSERT_TRUE(test::spinUntil([&] { return api.feed.listeners.size() == 2; }));
    api.feed.push(snapshot(engine::TransferStageDto::connecting));
    ASSERT_TRUE(test::spinUntil([&] { return cancelledOut->items.size() == 1; }));

    cancelling.cancel();
    EXPECT_TRUE(cancelledOut->ended) << "the loop ends at the cancel itself";
    EXPECT_EQ(core::liveSubscriptions(), before + 2) << "only the kept listener's stream and its engine stream remain";
    api.feed.push(snapshot(engine::TransferStageDto::transferring));
    ASSERT_TRUE(test::spinUntil([&] { return kept->items.size() == 2; }));
    EXPECT_EQ(cancelledOut->items.size(), 1);
    // The cancelled listener's engine stream was let go when its next snapshot came.
    EXPECT_EQ(std::count_if(api.feed.listeners.begin(), api.feed.listeners.end(),
                            [](const auto &l) { return l.use_count() > 1; }),
              1);
}

TEST_F(SessionRepository, TheSessionEngineIsAskedForOnTheTurnAfterTheFirstReadAndOnlyOnce)
{
    QCoro::Task<U64> first = bridge.engineId();
    QCoro::Task<U64> second = bridge.engineId();
    EXPECT_EQ(api.created, 0) << "no reader calls into the engine from its own code";
    EXPECT_EQ(test::await(std::move(first)), 77u);
    EXPECT_EQ(test::await(std::move(second)), 77u);
    EXPECT_EQ(test::await(bridge.engineIdProvider()()), 77u);
    EXPECT_EQ(api.created, 1);
}

TEST(SessionBridge, ABridgeGoneBeforeItsEngineWasCreatedNeverAsksTheEngine)
{
    FakeEngineApi api;
    FakePlatform platform;
    auto bridge = std::make_unique<GeneratedEngineTransferBridge>(platform, api);
    QCoro::Task<U64> pending = bridge->engineId();
    bridge.reset();
    EXPECT_THROW(test::await(std::move(pending)), core::StateError);
    EXPECT_EQ(api.created, 0);
}

TEST(SnapshotMapping, FailureCodesFollowTheDetailRules)
{
    struct Row {
        const char *name;
        std::optional<engine::TransferFailureDto> failure;
        std::optional<QString> detail;
        std::optional<QString> expectedCode;
    };
    const Row rows[] = {
        {"peer cancel", engine::TransferFailureDto{StableErrorCode::cancelled, false, QStringLiteral("peer_cancelled")},
         std::nullopt, QStringLiteral("peer_cancelled")},
        {"own cancel", engine::TransferFailureDto{StableErrorCode::cancelled, false, QStringLiteral("user")}, std::nullopt,
         QStringLiteral("cancelled")},
        {"declined offer",
         engine::TransferFailureDto{StableErrorCode::cancelled, false, QStringLiteral("the receiver rejected the transfer offer")},
         std::nullopt, QStringLiteral("offer_declined")},
        {"expired offer",
         engine::TransferFailureDto{StableErrorCode::cancelled, true,
                                    QStringLiteral("the receiver did not answer the transfer offer in time")},
         std::nullopt, QStringLiteral("offer_expired")},
        {"a decline's text under another code",
         engine::TransferFailureDto{StableErrorCode::io, false, QStringLiteral("the receiver rejected the transfer offer")},
         std::nullopt, QStringLiteral("io")},
        {"cleanup failure wins", engine::TransferFailureDto{StableErrorCode::io, true, std::nullopt},
         QStringLiteral("cleanup_failed: rmdir"), QStringLiteral("folder_cleanup_failed")},
        {"detail without failure gives none", std::nullopt, QStringLiteral("cleanup_failed:x"), std::nullopt},
        {"plain code", engine::TransferFailureDto{StableErrorCode::integrityFailed, true, std::nullopt}, std::nullopt,
         QStringLiteral("integrity_failed")},
        {"name the save location cannot hold",
         engine::TransferFailureDto{StableErrorCode::destinationCommitUnsupported, false,
                                    QStringLiteral("receive_name_unsupported: \"a:b.txt\" ...")},
         std::nullopt, QStringLiteral("receive_name_unsupported")},
        {"marker only at the start",
         engine::TransferFailureDto{StableErrorCode::destinationCommitUnsupported, false,
                                    QStringLiteral("see receive_name_unsupported: x")},
         std::nullopt, QStringLiteral("destination_commit_unsupported")},
        {"marker with another code",
         engine::TransferFailureDto{StableErrorCode::io, false, QStringLiteral("receive_name_unsupported: x")}, std::nullopt,
         QStringLiteral("io")},
        {"unwritable save location",
         engine::TransferFailureDto{StableErrorCode::fileAccessLost, false,
                                    QStringLiteral("receive_destination_unavailable: create receive target: Permission denied")},
         std::nullopt, QStringLiteral("receive_destination_unavailable")},
        {"the other side's program went away",
         engine::TransferFailureDto{StableErrorCode::networkChanged, true,
                                    QStringLiteral("peer_closed: the receiver closed the connection: the connection was closed")},
         std::nullopt, QStringLiteral("peer_closed")},
        {"a link that went silent",
         engine::TransferFailureDto{StableErrorCode::networkChanged, true,
                                    QStringLiteral("the connection to the receiver was lost: nothing arrived or left for 15000 ms")},
         std::nullopt, QStringLiteral("network_changed")},
        {"a receiver that does not accept transfers",
         engine::TransferFailureDto{StableErrorCode::notReady, false, QStringLiteral("the receiver does not accept transfers")},
         std::nullopt, QStringLiteral("receiver_not_accepting")},
        {"messages the other device sent out of order",
         engine::TransferFailureDto{StableErrorCode::protocolMismatch, false,
                                    QStringLiteral("peer_out_of_order: the sender announced files out of order")},
         std::nullopt, QStringLiteral("peer_out_of_order")},
        {"a version not spoken here",
         engine::TransferFailureDto{StableErrorCode::protocolMismatch, false,
                                    QStringLiteral("message of unknown type 31 from the sender")},
         std::nullopt, QStringLiteral("protocol_mismatch")},
        {"the out-of-order mark under another code",
         engine::TransferFailureDto{StableErrorCode::io, false, QStringLiteral("peer_out_of_order: x")}, std::nullopt,
         QStringLiteral("io")},
        {"a receiver that is busy",
         engine::TransferFailureDto{StableErrorCode::notReady, true, QStringLiteral("the receiver is busy with another transfer")},
         std::nullopt, QStringLiteral("not_ready")},
        {"save location made read-only before the commit",
         engine::TransferFailureDto{StableErrorCode::destinationCommitFailed, true,
                                    QStringLiteral("receive_destination_unavailable: exclusive receive rename: Read-only file system")},
         std::nullopt, QStringLiteral("receive_destination_unavailable")},
    };
    for (const Row &row : rows) {
        TransferSnapshotDto dto = snapshot(engine::TransferStageDto::failed);
        dto.failure = row.failure;
        dto.detail = row.detail;
        dto.commitProfile = engine::CommitProfileDto::posixAtomicV1;
        dto.identitySource = engine::IdentitySourceDto::linuxKeyfileEd25519;
        dto.firstQuicStats = engine::QuicStatsDto{};
        const TransferSnapshot mapped = transferSnapshotOf(dto);
        EXPECT_EQ(mapped.stage, PeerTransferStage::failed) << row.name;
        ASSERT_EQ(mapped.failure.has_value(), row.expectedCode.has_value()) << row.name;
        if (row.expectedCode) {
            EXPECT_EQ(mapped.failure->code, *row.expectedCode) << row.name;
            EXPECT_EQ(mapped.failure->retryable, row.failure->retryable) << row.name;
            EXPECT_EQ(mapped.failure->message, l10n::transferErrorMessage(*row.expectedCode)) << row.name;
        }
        EXPECT_EQ(mapped.commitProfile, QStringLiteral("POSIX_ATOMIC_V1"));
        EXPECT_EQ(mapped.identitySource, QStringLiteral("LINUX_KEYFILE_ED25519"));
        EXPECT_FALSE(mapped.platformHandleType.has_value());
        EXPECT_TRUE(mapped.firstQuicStats.has_value());
        EXPECT_FALSE(mapped.secondQuicStats.has_value());
        EXPECT_EQ(mapped.detail, row.detail);
    }
}

TEST_F(SessionRepository, AWatchTheEngineRefusesGivesOneFailedSnapshot)
{
    api.failWatch = TransferApiError{StableErrorCode::disposed, true, false, QStringLiteral("gone")};
    auto out = watch();
    ASSERT_TRUE(test::spinUntil([&] { return out->ended; }));
    EXPECT_FALSE(out->error);
    ASSERT_EQ(out->items.size(), 1);
    const TransferSnapshot &s = out->items.first();
    EXPECT_EQ(s.stage, PeerTransferStage::failed);
    EXPECT_EQ(s.transferredBytes, 0);
    EXPECT_FALSE(s.sourceBlake3.has_value());
    ASSERT_TRUE(s.failure.has_value());
    EXPECT_EQ(s.failure->code, QStringLiteral("disposed"));
    EXPECT_TRUE(s.failure->retryable);
}

TEST_F(SessionRepository, CancelReachesTheEngineAndItsErrorBecomesAPlatformError)
{
    test::await(repository.cancel());
    EXPECT_EQ(api.cancelled, QList<U64>{77});

    api.failCalls = TransferApiError{StableErrorCode::notReady, true, true, QStringLiteral("busy")};
    try {
        test::await(repository.cancel());
        FAIL();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("not_ready"));
        EXPECT_EQ(e.message(), l10n::transferErrorMessage(QStringLiteral("not_ready")));
        EXPECT_EQ(e.details().value(QStringLiteral("retryable")), channel::ChannelValue(true));
        EXPECT_EQ(e.details().value(QStringLiteral("tokenConsumed")), channel::ChannelValue(true));
    }
    EXPECT_EQ(api.created, 1);
}

TEST_F(SessionRepository, ASecondDisposeMakesNoEngineCall)
{
    api.failCalls = TransferApiError{StableErrorCode::internal, false, false, QStringLiteral("x")};
    EXPECT_THROW(test::await(repository.dispose()), core::PlatformException);
    EXPECT_NO_THROW(test::await(repository.dispose()));
    EXPECT_EQ(api.disposed.size(), 1) << "a failed dispose stays disposed and is not repeated";
}

TEST_F(SessionRepository, ReleaseSourceGoesToTheHostAndAFailureConsumesTheToken)
{
    TransferFile file;
    file.sourceToken = QStringLiteral("src-9");
    test::await(repository.releaseSource(file));
    ASSERT_EQ(platform.received.size(), 1);
    EXPECT_EQ(platform.received[0], PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, QStringLiteral("src-9")));

    platform.answer.errorCode = StableErrorCode::fileAccessLost;
    platform.answer.retryable = true;
    try {
        test::await(repository.releaseSource(file));
        FAIL();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("file_access_lost"));
        EXPECT_EQ(e.message(), l10n::transferErrorMessage(QStringLiteral("file_access_lost")));
        EXPECT_EQ(e.details().value(QStringLiteral("retryable")), channel::ChannelValue(true));
        EXPECT_EQ(e.details().value(QStringLiteral("tokenConsumed")), channel::ChannelValue(true));
    }
    EXPECT_EQ(api.created, 0) << "releasing a source does not involve the engine";
}

TEST(EngineRecordMapping, PeersOffersAndTimes)
{
    engine::NearbyPeerDto dto{QStringLiteral("id"), QStringLiteral("n"), QByteArray(32, 'k'), engine::PeerPlatformDto::windows,
                              engine::PeerAvailabilityDto::busy, QStringLiteral("10.1.1.1"), 9000, QByteArray("rev"),
                              QByteArray("data")};
    const NearbyPeer peer = nearbyPeerOf(dto);
    EXPECT_EQ(peer.platform, PeerPlatform::windows);
    EXPECT_EQ(peer.availability, PeerAvailability::busy);
    EXPECT_EQ(peer.trustStatus, PeerTrustStatus::newDevice);
    EXPECT_EQ(nearbyPeerDtoOf(peer), dto) << "a peer sent back carries the engine's revision and data";

    engine::IncomingTransferOfferDto offer;
    offer.peer = dto;
    offer.expiresAtMs = 1'700'000'000'000;
    const IncomingTransferOffer mapped = incomingOfferOf(offer);
    EXPECT_FALSE(mapped.resumeRequested) << "an absent resume flag is false";
    EXPECT_FALSE(mapped.transferId.has_value());
    EXPECT_EQ(mapped.expiresAt.toMSecsSinceEpoch(), 1'700'000'000'000);
    EXPECT_EQ(mapped.expiresAt.timeSpec(), Qt::UTC);

    offer.expiresAtMs = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(incomingOfferOf(offer), core::RangeError) << "an expiry beyond the representable range";
    engine::IncomingQuickTextDto text{QStringLiteral("r"), dto, QStringLiteral("t"), 8'640'000'000'000'001};
    EXPECT_THROW(incomingQuickTextOf(text), core::RangeError);
    text.timeMs = 8'640'000'000'000'000;
    EXPECT_EQ(incomingQuickTextOf(text).text, QStringLiteral("t"));
}

} // namespace
