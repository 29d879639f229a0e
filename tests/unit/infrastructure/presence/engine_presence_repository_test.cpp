#include "infrastructure/presence/engine_peer_presence_repository.h"
#include "infrastructure/presence/quick_text_coordinator.h"

#include "engine/engine_errors.h"
#include "stream_feed.h"
#include "support/async_test.h"
#include "support/dispatch_only_platform.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace wendro::peer_transfer;
using wendro::core::PlatformException;
using wendro::engine::U64;
using wendro::test::await;
using wendro::test::Feed;

namespace {

// A call table that records every call and serves one hand-fed peer stream per presence engine.
class ScriptedEngine : public wendro::engine::EngineBridgeApi {
public:
    QStringList calls;
    U64 nextEngine = 100;
    // The platform-operation call-back of the last started presence.
    wendro::engine::PlatformCallback platformCallback;
    std::optional<wendro::engine::TransferApiError> failStartPresence;
    std::map<U64, std::shared_ptr<Feed<QList<wendro::engine::NearbyPeerDto>>>> peerFeeds;
    std::map<U64, std::shared_ptr<Feed<QList<wendro::engine::IncomingTransferOfferDto>>>> offerFeeds;
    std::map<U64, std::shared_ptr<Feed<wendro::engine::IncomingQuickTextDto>>> quickTextFeeds;
    // When set, disposePresence waits for it.
    std::optional<wendro::channel::OneShotEvent> disposeGate;
    // A real engine ends a presence engine's streams when it disposes it; a stuck one may not.
    bool endFeedsOnDispose = true;
    U64 capabilityTimeMs = 0;

    std::shared_ptr<Feed<QList<wendro::engine::IncomingTransferOfferDto>>> offerFeedOf(U64 id)
    {
        auto &feed = offerFeeds[id];
        if (!feed)
            feed = std::make_shared<Feed<QList<wendro::engine::IncomingTransferOfferDto>>>();
        return feed;
    }

    std::shared_ptr<Feed<wendro::engine::IncomingQuickTextDto>> quickTextFeedOf(U64 id)
    {
        auto &feed = quickTextFeeds[id];
        if (!feed)
            feed = std::make_shared<Feed<wendro::engine::IncomingQuickTextDto>>();
        return feed;
    }

    std::shared_ptr<Feed<QList<wendro::engine::NearbyPeerDto>>> feedOf(U64 id)
    {
        auto &feed = peerFeeds[id];
        if (!feed)
            feed = std::make_shared<Feed<QList<wendro::engine::NearbyPeerDto>>>();
        return feed;
    }

    // What setTrustedDevices handed over, apart from the calls: "<engine>: <ids>".
    QStringList trustedHandedOver;
    bool failSetTrusted = false;
    QCoro::Task<void> setTrustedDevices(U64 id, QStringList deviceIds) override
    {
        if (failSetTrusted)
            throw wendro::engine::TransferApiException({StableErrorCode::io, false, false, QStringLiteral("no")});
        trustedHandedOver.append(QStringLiteral("%1: %2").arg(id).arg(deviceIds.join(u',')));
        co_return;
    }
    QCoro::Task<U64> createPresenceEngine(U64 session) override
    {
        calls.append(QStringLiteral("createPresenceEngine %1").arg(session));
        co_return nextEngine++;
    }
    QCoro::Task<void> startPresence(U64 id, QString name, wendro::engine::PeerPlatformDto platform, bool receive,
                                    std::optional<QString> interfaceName, std::optional<wendro::engine::U32> index,
                                    wendro::engine::PlatformCallback callback) override
    {
        platformCallback = std::move(callback);
        calls.append(QStringLiteral("startPresence %1 %2 %3 %4 %5 %6")
                         .arg(id)
                         .arg(name)
                         .arg(static_cast<int>(platform))
                         .arg(receive)
                         .arg(interfaceName.value_or(QStringLiteral("-")))
                         .arg(index ? QString::number(*index) : QStringLiteral("-")));
        if (failStartPresence)
            throw wendro::engine::TransferApiException(*failStartPresence);
        co_return;
    }
    QCoro::Task<void> disposePresence(U64 id) override
    {
        calls.append(QStringLiteral("disposePresence %1").arg(id));
        if (disposeGate) {
            wendro::channel::OneShotEvent gate = *disposeGate;
            co_await gate;
        }
        if (endFeedsOnDispose) {
            feedOf(id)->end();
            offerFeedOf(id)->end();
            quickTextFeedOf(id)->end();
        }
    }
    QCoro::Task<void> startBrowsing(U64 id) override { calls.append(QStringLiteral("startBrowsing %1").arg(id)); co_return; }
    QCoro::Task<void> stopBrowsing(U64 id) override { calls.append(QStringLiteral("stopBrowsing %1").arg(id)); co_return; }
    QCoro::Task<void> setReceiveEnabled(U64 id, bool on) override
    {
        calls.append(QStringLiteral("setReceiveEnabled %1 %2").arg(id).arg(on));
        co_return;
    }
    QCoro::AsyncGenerator<QList<wendro::engine::NearbyPeerDto>> watchNearbyPeers(U64 id) override
    {
        calls.append(QStringLiteral("watchNearbyPeers %1").arg(id));
        return wendro::test::generate(feedOf(id));
    }
    QCoro::Task<void> rejectOffer(U64 id, QString offer) override
    {
        calls.append(QStringLiteral("rejectOffer %1 %2").arg(id).arg(offer));
        co_return;
    }
    QCoro::Task<void> cancelOutgoingOffer(U64 id) override
    {
        calls.append(QStringLiteral("cancelOutgoingOffer %1").arg(id));
        co_return;
    }
    QCoro::Task<wendro::engine::TransferCapabilityDto> sendOffer(U64 id, wendro::engine::NearbyPeerDto, std::optional<QString>,
                                                                 std::optional<bool>, QString token, QString, U64,
                                                                 std::optional<QString>,
                                                                 std::optional<wendro::engine::TransferFolderDto> folder) override
    {
        calls.append(QStringLiteral("sendOffer %1 %2 %3").arg(id).arg(token).arg(folder ? folder->files.size() : -1));
        wendro::engine::TransferCapabilityDto capability;
        capability.timeMs = capabilityTimeMs;
        co_return capability;
    }
    QCoro::Task<wendro::engine::TransferCapabilityDto> acceptOffer(U64 id, QString offer, QString token,
                                                                   wendro::engine::CommitProfileDto,
                                                                   wendro::engine::PlatformCallback) override
    {
        calls.append(QStringLiteral("acceptOffer %1 %2 %3").arg(id).arg(offer, token));
        wendro::engine::TransferCapabilityDto capability;
        capability.timeMs = capabilityTimeMs;
        co_return capability;
    }
    QCoro::Task<void> sendQuickText(U64 id, wendro::engine::NearbyPeerDto, QString) override
    {
        calls.append(QStringLiteral("sendQuickText %1").arg(id));
        co_return;
    }

    QCoro::Task<void> cancel(U64) override { co_return; }
    QCoro::Task<U64> createTransferSessionEngine() override { co_return 7; }
    QCoro::Task<void> dispose(U64) override { co_return; }
    QCoro::Task<bool> verifyDeviceIdentity(QString, QByteArray) override { co_return true; }
    QCoro::AsyncGenerator<QList<wendro::engine::IncomingTransferOfferDto>> watchIncomingOffers(U64 id) override
    {
        calls.append(QStringLiteral("watchIncomingOffers %1").arg(id));
        return wendro::test::generate(offerFeedOf(id));
    }
    QCoro::AsyncGenerator<wendro::engine::IncomingQuickTextDto> watchIncomingQuickTexts(U64 id) override
    {
        return wendro::test::generate(quickTextFeedOf(id));
    }
    QCoro::AsyncGenerator<wendro::engine::TransferSnapshotDto> watchSnapshots(U64) override { co_return; }
};

class RecordingActivity : public PresenceActivityPlatform {
public:
    QStringList *calls = nullptr;
    QCoro::Task<void> startPresencePlatform() override { calls->append(QStringLiteral("host start")); co_return; }
    QCoro::Task<void> stopPresencePlatform() override { calls->append(QStringLiteral("host stop")); co_return; }
};

class NoPlatform : public wendro::test::DispatchOnlyPlatform {
public:
    QCoro::Task<wendro::peer_transfer::PlatformOperationResultDto> dispatch(wendro::peer_transfer::PlatformOperationDto) override
    {
        throw wendro::core::StateError(QStringLiteral("unexpected platform operation"));
    }
};

wendro::engine::NearbyPeerDto peerDto(const char *name)
{
    wendro::engine::NearbyPeerDto dto;
    dto.deviceId = QString(64, u'a');
    dto.displayName = QString::fromUtf8(name);
    dto.publicKey = QByteArray(32, 'k');
    return dto;
}

class PresenceRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefs = await(wendro::core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
        activity->calls = &engine.calls;
        trust = std::make_shared<PeerTrustStore>(
            prefs, [](QString, QByteArray) -> QCoro::Task<bool> { co_return true; }, [] { return qint64(1); });
        repository = std::make_unique<EnginePeerPresenceRepository>(
            [this]() -> QCoro::Task<std::optional<wendro::network::LanNetworkInterface>> { co_return chosen; },
            std::make_shared<NoPlatform>(), activity, []() -> QCoro::Task<U64> { co_return 7; }, trust, engine);
    }

    void start() { await(repository->startPresence(QStringLiteral("box"), PeerPlatform::linux, true)); }

    QTemporaryDir dir;
    std::shared_ptr<wendro::core::PreferencesStore> prefs;
    ScriptedEngine engine;
    std::shared_ptr<RecordingActivity> activity = std::make_shared<RecordingActivity>();
    std::shared_ptr<PeerTrustStore> trust;
    std::optional<wendro::network::LanNetworkInterface> chosen;
    std::unique_ptr<EnginePeerPresenceRepository> repository;
};

struct MappingCase {
    StableErrorCode code;
    const char *message;
    bool retryable;
    bool tokenConsumed;
    const char *codeText;
    bool offerRejected;
};

class ErrorMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ErrorMapping, EngineErrorBecomesPlatformError)
{
    const MappingCase &c = GetParam();
    const PlatformException error =
        platformErrorFromEngine({c.code, c.retryable, c.tokenConsumed, QString::fromUtf8(c.message)});
    EXPECT_EQ(error.code(), QString::fromUtf8(c.codeText));
    EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
    EXPECT_EQ(error.details().value(QStringLiteral("retryable")).toBool(), c.retryable);
    EXPECT_EQ(error.details().value(QStringLiteral("tokenConsumed")).toBool(), c.tokenConsumed);
    EXPECT_EQ(error.details().value(QStringLiteral("offerRejected")).toBool(), c.offerRejected);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorMapping,
    ::testing::Values(
        MappingCase{StableErrorCode::cancelled, "the receiver rejected the transfer offer", false, false, "offer_declined", true},
        MappingCase{StableErrorCode::cancelled, "the receiver did not answer the transfer offer in time", true, false,
                    "offer_expired", false},
        MappingCase{StableErrorCode::cancelled, "cancelled by user", false, true, "cancelled", false},
        MappingCase{StableErrorCode::io, "the receiver rejected the transfer offer", true, false, "io", false},
        MappingCase{StableErrorCode::invalidInput, "bad", false, false, "invalid_input", false},
        MappingCase{StableErrorCode::destinationCommitFailed, "x", true, true, "destination_commit_failed", false},
        MappingCase{StableErrorCode::notReady, "y", true, false, "not_ready", false}));

// Answers every operation as the host refuses one: a code, a flag and the host's own text.
class RefusingPlatform : public wendro::test::DispatchOnlyPlatform {
public:
    QCoro::Task<wendro::peer_transfer::PlatformOperationResultDto> dispatch(wendro::peer_transfer::PlatformOperationDto op) override
    {
        wendro::peer_transfer::PlatformOperationResultDto result;
        if (op.kind == wendro::peer_transfer::PlatformOperationKindDto::beginReceiveFolder) {
            result.errorCode = wendro::peer_transfer::StableErrorCode::invalidInput;
            result.message = QStringLiteral("文件夹目录列表顺序无效。");
        } else {
            result.path = QStringLiteral("/receive/here");
        }
        co_return result;
    }
};

// What the engine hears of a host refusal, and may log and tell the other device, is the code;
// the host's text in its own language goes no further. Answers that succeed pass unchanged.
TEST_F(PresenceRepositoryTest, TheEngineHearsAHostRefusalAsItsCode)
{
    repository = std::make_unique<EnginePeerPresenceRepository>(
        [this]() -> QCoro::Task<std::optional<wendro::network::LanNetworkInterface>> { co_return chosen; },
        std::make_shared<RefusingPlatform>(), activity, []() -> QCoro::Task<U64> { co_return 7; }, trust, engine);
    start();
    ASSERT_TRUE(engine.platformCallback);
    wendro::peer_transfer::PlatformOperationDto refused;
    refused.kind = wendro::peer_transfer::PlatformOperationKindDto::beginReceiveFolder;
    const auto answer = await(engine.platformCallback(refused));
    ASSERT_TRUE(answer.errorCode);
    EXPECT_EQ(*answer.errorCode, wendro::peer_transfer::StableErrorCode::invalidInput);
    EXPECT_EQ(answer.message, std::optional<QString>(QStringLiteral("invalid_input")));
    wendro::peer_transfer::PlatformOperationDto prepared;
    prepared.kind = wendro::peer_transfer::PlatformOperationKindDto::prepareReceive;
    const auto ok = await(engine.platformCallback(prepared));
    EXPECT_FALSE(ok.errorCode);
    EXPECT_EQ(ok.path, std::optional<QString>(QStringLiteral("/receive/here")));
    EXPECT_FALSE(ok.message);
}

TEST_F(PresenceRepositoryTest, EngineCallsNeedARunningPresenceAndNothingAfterDispose)
{
    const auto codeOf = [](auto task) -> QString {
        try {
            await(std::move(task));
        } catch (const PlatformException &e) {
            return e.code();
        }
        return QStringLiteral("ok");
    };
    NearbyPeer peer;
    EXPECT_EQ(codeOf(repository->setReceiveEnabled(true)), QStringLiteral("not_ready"));
    EXPECT_EQ(codeOf(repository->rejectOffer(QStringLiteral("o"))), QStringLiteral("not_ready"));
    EXPECT_EQ(codeOf(repository->acceptOffer({}, QStringLiteral("o"))), QStringLiteral("not_ready"));
    EXPECT_EQ(codeOf(repository->sendOffer({}, peer)), QStringLiteral("not_ready"));
    EXPECT_EQ(codeOf(repository->sendQuickText(peer, QStringLiteral("t"))), QStringLiteral("not_ready"));
    start();
    EXPECT_EQ(codeOf(repository->rejectOffer(QStringLiteral("o"))), QStringLiteral("ok"));
    await(repository->dispose());
    EXPECT_EQ(codeOf(repository->setReceiveEnabled(true)), QStringLiteral("disposed"));
    EXPECT_EQ(codeOf(repository->startBrowsing()), QStringLiteral("disposed"));
    EXPECT_EQ(codeOf(repository->sendQuickText(peer, QStringLiteral("t"))), QStringLiteral("disposed"));
    EXPECT_EQ(codeOf(repository->startPresence(QStringLiteral("b"), PeerPlatform::linux, true)), QStringLiteral("disposed"));
    await(repository->dispose()); // once only
}

TEST_F(PresenceRepositoryTest, BrowsingWishBeforeStartIsAppliedByTheStart)
{
    chosen = wendro::network::LanNetworkInterface(QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.2")},
                                                  wendro::network::LanNetworkInterfaceKind::ethernet, 130);
    await(repository->startBrowsing());
    start();
    start(); // ignored while running
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("host start"), QStringLiteral("createPresenceEngine 7"),
                                         QStringLiteral("startPresence 100 box 4 1 eth0 2"),
                                         QStringLiteral("startBrowsing 100")}));
    await(repository->stopPresence());
    await(repository->stopPresence()); // only logs
    EXPECT_EQ(engine.calls.mid(4), (QStringList{QStringLiteral("disposePresence 100"), QStringLiteral("host stop")}));
}

// The engine ranks trusted devices first in a full nearby list: every start hands it the trust
// store's accepted devices; a failure there is logged and presence runs on.
TEST_F(PresenceRepositoryTest, EveryStartHandsTheEngineTheTrustedDevices)
{
    NearbyPeer accepted;
    accepted.deviceId = QString(64, u'b');
    accepted.displayName = QStringLiteral("Desk");
    accepted.publicKey = QByteArray(32, 'k');
    await(trust->markAccepted(accepted));
    start();
    EXPECT_EQ(engine.trustedHandedOver, QStringList{QStringLiteral("100: ") + QString(64, u'b')});
    await(repository->stopPresence());
    engine.failSetTrusted = true;
    start();
    EXPECT_EQ(engine.trustedHandedOver.size(), 1);
    EXPECT_NO_THROW(await(repository->startBrowsing())) << "presence runs on";
    EXPECT_TRUE(engine.calls.contains(QStringLiteral("startBrowsing 101"))) << engine.calls.join(u'|').toStdString();
}

// The members of the device groups are handed over with the trusted devices, each once and in
// lower case; a group source that fails leaves the trusted ones handed over.
TEST_F(PresenceRepositoryTest, EveryStartHandsTheEngineTheGroupMembersWithTheTrustedDevices)
{
    NearbyPeer accepted;
    accepted.deviceId = QString(64, u'b');
    accepted.displayName = QStringLiteral("Desk");
    accepted.publicKey = QByteArray(32, 'k');
    await(trust->markAccepted(accepted));
    bool groupsFail = false;
    repository = std::make_unique<EnginePeerPresenceRepository>(
        [this]() -> QCoro::Task<std::optional<wendro::network::LanNetworkInterface>> { co_return chosen; },
        std::make_shared<NoPlatform>(), activity, []() -> QCoro::Task<U64> { co_return 7; }, trust, engine,
        [&groupsFail]() -> QCoro::Task<QStringList> {
            if (groupsFail)
                throw std::runtime_error("database closed");
            co_return QStringList{QString(64, u'C'), QString(64, u'b')};
        });
    start();
    EXPECT_EQ(engine.trustedHandedOver, QStringList{QStringLiteral("100: ") + QString(64, u'b') + u',' + QString(64, u'c')});
    await(repository->stopPresence());
    groupsFail = true;
    start();
    EXPECT_EQ(engine.trustedHandedOver.value(1), QStringLiteral("101: ") + QString(64, u'b'));
}

TEST_F(PresenceRepositoryTest, FailedStartLeavesNothingBehind)
{
    engine.failStartPresence = wendro::engine::TransferApiError{StableErrorCode::networkChanged, true, false,
                                                                QStringLiteral("iface gone")};
    try {
        start();
        FAIL() << "started";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("network_changed"));
        EXPECT_TRUE(e.retryable());
    }
    EXPECT_FALSE(repository->isRunning());
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("host start"), QStringLiteral("createPresenceEngine 7"),
                                         QStringLiteral("startPresence 100 box 4 1 - -"),
                                         QStringLiteral("disposePresence 100"), QStringLiteral("host stop")}));
    await(repository->stopPresence());
    EXPECT_EQ(engine.calls.size(), 5);
}

TEST_F(PresenceRepositoryTest, WatchWaitsForStartDropsStaleItemsAndResubscribes)
{
    QList<QStringList> delivered;
    bool ended = false;
    auto listener = [](EnginePeerPresenceRepository *repo, QList<QStringList> &out, bool &done) -> QCoro::Task<void> {
        auto stream = repo->watchNearbyPeers();
        while (std::optional<QList<NearbyPeer>> peers = co_await stream.next()) {
            QStringList names;
            for (const NearbyPeer &p : *peers)
                names.append(p.displayName + u':' + QString::number(static_cast<int>(p.trustStatus)));
            out.append(names);
        }
        done = true;
    }(repository.get(), delivered, ended);
    wendro::test::drainEvents();
    EXPECT_TRUE(delivered.isEmpty());

    start();
    wendro::test::drainEvents();
    engine.feedOf(100)->push({peerDto("A")});
    wendro::test::drainEvents();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0], QStringList{QStringLiteral("A:2")}); // newDevice

    // An item that the old engine still had in flight after the stop never arrives.
    auto old = engine.feedOf(100);
    old->items.push_back({peerDto("stale")});
    await(repository->stopPresence());
    wendro::test::drainEvents();
    start();
    wendro::test::drainEvents();
    engine.feedOf(101)->push({peerDto("B"), peerDto("C")});
    wendro::test::drainEvents();
    ASSERT_EQ(delivered.size(), 2);
    EXPECT_EQ(delivered[1], (QStringList{QStringLiteral("B:2"), QStringLiteral("C:2")}));
    EXPECT_EQ(engine.calls.filter(QStringLiteral("watchNearbyPeers")),
              (QStringList{QStringLiteral("watchNearbyPeers 100"), QStringLiteral("watchNearbyPeers 101")}));

    await(repository->dispose());
    ASSERT_TRUE(wendro::test::spinUntil([&] { return ended; }));
    EXPECT_EQ(delivered.size(), 2);
}

TEST_F(PresenceRepositoryTest, CancelWhileALargeFolderIsMappedFailsTheOfferBeforeTheEngine)
{
    start();
    TransferFile folder;
    folder.kind = TransferSourceKind::folder;
    folder.sourceToken = QStringLiteral("tok");
    for (int i = 0; i < 600; ++i)
        folder.files.append({QStringLiteral("f%1").arg(i), 1, 0, QStringLiteral("text/plain")});
    NearbyPeer peer;
    auto offer = repository->sendOffer(folder, peer); // suspended while the worker maps
    await(repository->cancelOutgoingOffer());
    try {
        await(std::move(offer));
        FAIL() << "sent";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("cancelled"));
        EXPECT_EQ(e.message(), QStringLiteral("发送请求已取消。"));
    }
    EXPECT_TRUE(engine.calls.filter(QStringLiteral("sendOffer")).isEmpty());
    await(repository->sendOffer(folder, peer));
    EXPECT_EQ(engine.calls.filter(QStringLiteral("sendOffer")), QStringList{QStringLiteral("sendOffer 100 tok 600")});
}

// A listener as services hold one: the subscription, what arrived, the end and the failure.
struct PeerListener {
    wendro::core::Subscription<QList<NearbyPeer>> subscription;
    QStringList names;
    bool ended = false;
    QString errorCode;
    QString errorMessage;
    bool retryable = false;
};

QCoro::Task<void> listenTo(std::shared_ptr<PeerListener> listener)
{
    try {
        while (std::optional<QList<NearbyPeer>> peers = co_await listener->subscription.next()) {
            for (const NearbyPeer &peer : *peers)
                listener->names.append(peer.displayName);
        }
    } catch (const PlatformException &e) {
        listener->errorCode = e.code();
        listener->errorMessage = e.message();
        listener->retryable = e.retryable();
    }
    listener->ended = true;
}

enum class CancelAt { beforeFirstItem, whileWaiting, afterError, acrossRestart };

struct WatchCancelCase {
    const char *name;
    CancelAt at;
    QStringList expectedNames;
    QStringList expectedWatches;
};

class WatchCancel : public PresenceRepositoryTest, public ::testing::WithParamInterface<WatchCancelCase> {};

TEST_P(WatchCancel, EndsTheLoopAtOnceWithoutResubscribingOrLeaking)
{
    const WatchCancelCase &c = GetParam();
    const int before = wendro::core::liveSubscriptions();
    auto listener = std::make_shared<PeerListener>();
    if (c.at != CancelAt::beforeFirstItem)
        start();
    listener->subscription = repository->watchNearbyPeers();
    wendro::core::runDetached(listenTo(listener), QStringLiteral("test listener"));
    wendro::test::drainEvents();

    switch (c.at) {
    case CancelAt::beforeFirstItem:
        listener->subscription.cancel();
        start();
        engine.feedOf(100)->push({peerDto("A")});
        break;
    case CancelAt::whileWaiting:
        engine.feedOf(100)->push({peerDto("A")});
        wendro::test::drainEvents();
        listener->subscription.cancel();
        engine.feedOf(100)->push({peerDto("B")});
        break;
    case CancelAt::afterError: {
        auto feed = engine.feedOf(100);
        feed->error = std::make_exception_ptr(wendro::engine::TransferApiException(
            {StableErrorCode::networkChanged, true, false, QStringLiteral("interface went away")}));
        feed->poke();
        wendro::test::drainEvents();
        EXPECT_TRUE(listener->ended) << c.name;
        listener->subscription.cancel();
        break;
    }
    case CancelAt::acrossRestart:
        engine.feedOf(100)->push({peerDto("A")});
        wendro::test::drainEvents();
        await(repository->stopPresence());
        listener->subscription.cancel();
        break;
    }
    // The loop ended right at the cancel, before anything else ran.
    EXPECT_TRUE(listener->ended) << c.name;
    wendro::test::drainEvents();
    // A restart never subscribes the cancelled listener again.
    await(repository->stopPresence());
    start();
    engine.feedOf(engine.nextEngine - 1)->push({peerDto("late")});
    wendro::test::drainEvents();

    EXPECT_EQ(listener->names, c.expectedNames) << c.name;
    EXPECT_EQ(engine.calls.filter(QStringLiteral("watchNearbyPeers")), c.expectedWatches) << c.name;
    EXPECT_EQ(wendro::core::liveSubscriptions(), before) << c.name;
    if (c.at == CancelAt::afterError) {
        EXPECT_EQ(listener->errorCode, QStringLiteral("network_changed"));
        EXPECT_EQ(listener->errorMessage, QStringLiteral("interface went away"));
        EXPECT_TRUE(listener->retryable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WatchCancel,
    ::testing::Values(WatchCancelCase{"before the first item", CancelAt::beforeFirstItem, {}, {}},
                      WatchCancelCase{"while waiting", CancelAt::whileWaiting, {QStringLiteral("A")},
                                      {QStringLiteral("watchNearbyPeers 100")}},
                      WatchCancelCase{"after an error", CancelAt::afterError, {}, {QStringLiteral("watchNearbyPeers 100")}},
                      WatchCancelCase{"across a presence restart", CancelAt::acrossRestart, {QStringLiteral("A")},
                                      {QStringLiteral("watchNearbyPeers 100")}}));

struct StreamErrorCase {
    const char *name;
    std::exception_ptr error;
    const char *code;
    const char *message;
};

TEST_F(PresenceRepositoryTest, StreamFailuresOfTheRunningEngineArriveAsPlatformErrors)
{
    const std::vector<StreamErrorCase> cases = {
        {"the stream call's error reply",
         std::make_exception_ptr(wendro::engine::TransferApiException(
             {StableErrorCode::notReady, false, false, QStringLiteral("presence engine is stopping")})),
         "not_ready", "presence engine is stopping"},
        {"an error item", std::make_exception_ptr(wendro::engine::EngineStreamError(QStringLiteral("socket closed"))),
         "internal", "socket closed"},
        {"an engine failure", std::make_exception_ptr(wendro::engine::EngineFailure(QStringLiteral("panic"))), "internal",
         "panic"},
    };
    start();
    for (const StreamErrorCase &c : cases) {
        auto listener = std::make_shared<PeerListener>();
        listener->subscription = repository->watchNearbyPeers();
        wendro::core::runDetached(listenTo(listener), QStringLiteral("test listener"));
        wendro::test::drainEvents();
        auto feed = engine.feedOf(100);
        feed->error = c.error;
        feed->poke();
        wendro::test::drainEvents();
        EXPECT_TRUE(listener->ended) << c.name;
        EXPECT_EQ(listener->errorCode, QString::fromUtf8(c.code)) << c.name;
        EXPECT_EQ(listener->errorMessage, QString::fromUtf8(c.message)) << c.name;
        engine.peerFeeds.erase(100);
    }
}

TEST_F(PresenceRepositoryTest, AStoppedEnginesStreamFailureDoesNotStopAListenerThatMovedOn)
{
    engine.endFeedsOnDispose = false;
    start();
    auto listener = std::make_shared<PeerListener>();
    listener->subscription = repository->watchNearbyPeers();
    wendro::core::runDetached(listenTo(listener), QStringLiteral("test listener"));
    wendro::test::drainEvents();
    await(repository->stopPresence());
    start();
    // The old engine's stream fails late, after the new engine runs.
    auto old = engine.feedOf(100);
    old->error = std::make_exception_ptr(wendro::engine::EngineStreamError(QStringLiteral("old engine gone")));
    old->poke();
    wendro::test::drainEvents();
    EXPECT_FALSE(listener->ended);
    engine.feedOf(101)->push({peerDto("B")});
    wendro::test::drainEvents();
    EXPECT_EQ(listener->names, QStringList{QStringLiteral("B")});
    EXPECT_EQ(engine.calls.filter(QStringLiteral("watchNearbyPeers")),
              (QStringList{QStringLiteral("watchNearbyPeers 100"), QStringLiteral("watchNearbyPeers 101")}));
    listener->subscription.cancel();
    EXPECT_TRUE(listener->ended);
    EXPECT_TRUE(listener->errorCode.isEmpty());
}

wendro::engine::IncomingTransferOfferDto offerDto(const char *id, U64 expiresAtMs)
{
    wendro::engine::IncomingTransferOfferDto dto;
    dto.offerId = QString::fromUtf8(id);
    dto.peer = peerDto("sender");
    dto.fileName = QStringLiteral("a.txt");
    dto.expiresAtMs = expiresAtMs;
    return dto;
}

TEST_F(PresenceRepositoryTest, EngineTimesBecomeUtcAndRecordsWithOutOfRangeTimesAreLeftOut)
{
    start();
    QList<IncomingTransferOffer> offers;
    QString failure;
    bool ended = false;
    auto subscription = repository->watchIncomingOffers();
    auto listen = [](wendro::core::Subscription<QList<IncomingTransferOffer>> &in, QList<IncomingTransferOffer> &out,
                     QString &failure, bool &ended) -> QCoro::Task<void> {
        try {
            while (std::optional<QList<IncomingTransferOffer>> list = co_await in.next())
                out.append(*list);
        } catch (const wendro::core::RangeError &e) {
            failure = e.message();
        }
        ended = true;
    };
    wendro::core::runDetached(listen(subscription, offers, failure, ended), QStringLiteral("test listener"));
    wendro::test::drainEvents();
    engine.offerFeedOf(100)->push({offerDto("o1", 1'700'000'000'000LL)});
    wendro::test::drainEvents();
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers[0].expiresAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(offers[0].expiresAt.toMSecsSinceEpoch(), 1'700'000'000'000LL);
    EXPECT_EQ(offers[0].peer.trustStatus, PeerTrustStatus::newDevice);
    EXPECT_FALSE(offers[0].resumeRequested);

    // An offer whose time cannot be shown is left out of its list; the list and the stream go on.
    engine.offerFeedOf(100)->push({offerDto("o2", 8'640'000'000'000'001LL), offerDto("o3", 1'700'000'000'001LL),
                                   offerDto("o4", -8'640'000'000'000'001LL)});
    wendro::test::drainEvents();
    EXPECT_FALSE(ended) << failure.toStdString();
    ASSERT_EQ(offers.size(), 2);
    EXPECT_EQ(offers[1].offerId, QStringLiteral("o3"));
    engine.offerFeedOf(100)->push({offerDto("o5", 1'700'000'000'002LL)});
    wendro::test::drainEvents();
    ASSERT_EQ(offers.size(), 3) << "the stream still delivers";
    EXPECT_EQ(offers[2].offerId, QStringLiteral("o5"));
    EXPECT_FALSE(ended);

    // A capability's time obeys the same rule.
    TransferFile file;
    file.sourceToken = QStringLiteral("tok");
    await(repository->sendOffer(file, NearbyPeer{}));
    engine.capabilityTimeMs = -8'640'000'000'000'001LL;
    EXPECT_THROW(await(repository->sendOffer(file, NearbyPeer{})), wendro::core::RangeError);
    EXPECT_THROW(await(repository->acceptOffer(ReceiveDestination{}, QStringLiteral("o1"))), wendro::core::RangeError);
}

class BoardClipboard : public ClipboardWriter {
public:
    QStringList written;
    void setPlainText(const QString &text) override { written.append(text); }
};

class CountedToasts : public ToastPresenter {
public:
    int successes = 0;
    void showSuccess(const QString &) override { ++successes; }
    void showFailure(const QString &) override {}
};

wendro::engine::IncomingQuickTextDto quickTextDto(const char *id, const char *text, std::int64_t timeMs)
{
    wendro::engine::IncomingQuickTextDto dto;
    dto.requestId = QString::fromUtf8(id);
    dto.peer = peerDto("sender");
    dto.text = QString::fromUtf8(text);
    dto.timeMs = timeMs;
    return dto;
}

// A Quick Text the application cannot make a record of is skipped: the coordinator keeps
// listening, and the texts after it still reach the clipboard.
TEST_F(PresenceRepositoryTest, AQuickTextWithAnOutOfRangeTimeIsSkippedAndLaterTextsStillArrive)
{
    auto clipboard = std::make_shared<BoardClipboard>();
    auto toasts = std::make_shared<CountedToasts>();
    std::shared_ptr<EnginePeerPresenceRepository> shared(repository.get(), [](auto *) {});
    QuickTextCoordinator coordinator(shared, clipboard, toasts);
    coordinator.start();
    start();
    wendro::test::drainEvents();
    auto feed = engine.quickTextFeedOf(100);
    feed->push(quickTextDto("r1", "first", 1'700'000'000'000LL));
    feed->push(quickTextDto("r2", "too late", 8'640'000'000'000'001LL));
    feed->push(quickTextDto("r3", "too early", -8'640'000'000'000'001LL));
    feed->push(quickTextDto("r4", "after them", 1'700'000'000'001LL));
    ASSERT_TRUE(wendro::test::spinUntil([&] { return clipboard->written.size() >= 2; }, 2000)) << clipboard->written.join(u',').toStdString();
    feed->push(quickTextDto("r5", "and later", 1'700'000'000'002LL));
    ASSERT_TRUE(wendro::test::spinUntil([&] { return clipboard->written.size() >= 3; }, 2000));
    wendro::test::drainEvents();
    EXPECT_EQ(clipboard->written, (QStringList{QStringLiteral("first"), QStringLiteral("after them"), QStringLiteral("and later")}));
    EXPECT_EQ(toasts->successes, 3);
    await(coordinator.dispose());
}

TEST_F(PresenceRepositoryTest, ASecondDisposeWhileTheFirstRunsWaitsForItAndRepeatsNothing)
{
    start();
    engine.disposeGate.emplace();
    bool firstDone = false;
    bool secondDone = false;
    auto run = [](QCoro::Task<void> task, bool &done) -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    wendro::core::runDetached(run(repository->dispose(), firstDone), QStringLiteral("first dispose"));
    wendro::core::runDetached(run(repository->dispose(), secondDone), QStringLiteral("second dispose"));
    wendro::test::drainEvents();
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone);
    engine.disposeGate->set({});
    wendro::test::drainEvents();
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(engine.calls.filter(QStringLiteral("disposePresence")), QStringList{QStringLiteral("disposePresence 100")});
    EXPECT_EQ(engine.calls.filter(QStringLiteral("host stop")), QStringList{QStringLiteral("host stop")});
    const quint64 generation = repository->presenceGeneration();
    await(repository->dispose());
    EXPECT_EQ(repository->presenceGeneration(), generation);
}

} // namespace
