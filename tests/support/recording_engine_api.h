#pragma once

// An engine call table for tests of the wiring: every call is recorded (in `calls`, and in a
// shared log when one is given), the transfer-session engine is 77, snapshot streams stay open
// until the test pushes into them or ends them, and dispose fails when `failDispose` is set.
// Presence calls are recorded and refused.
#include "channel/one_shot.h"
#include "core/errors.h"
#include "engine/engine_bridge_api.h"
#include "engine/engine_errors.h"
#include "support/non_ranking_engine_api.h"

#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace wendro::test {

class RecordingEngineApi : public NonRankingEngineApi {
public:
    using U64 = engine::U64;
    static constexpr U64 kSessionEngine = 77;

    QStringList calls;
    QStringList *log = nullptr;
    std::optional<engine::TransferApiError> failDispose;

    // Every open snapshot stream receives the snapshot.
    void push(const engine::TransferSnapshotDto &snapshot)
    {
        for (auto &listener : _listeners) {
            listener->queue.push_back(snapshot);
            listener->wake();
        }
    }
    // Ends every open snapshot stream.
    void endStreams()
    {
        for (auto &listener : _listeners) {
            listener->queue.push_back(std::nullopt);
            listener->wake();
        }
    }
    std::size_t openStreams() const { return _listeners.size(); }

    QCoro::Task<U64> createTransferSessionEngine() override
    {
        record(QStringLiteral("createTransferSessionEngine"));
        co_return kSessionEngine;
    }
    QCoro::Task<void> dispose(U64 sessionEngine) override
    {
        record(QStringLiteral("dispose %1").arg(sessionEngine));
        if (failDispose)
            throw engine::TransferApiException(*failDispose);
        co_return;
    }
    QCoro::Task<void> cancel(U64 sessionEngine) override
    {
        record(QStringLiteral("cancel %1").arg(sessionEngine));
        co_return;
    }
    QCoro::AsyncGenerator<engine::TransferSnapshotDto> watchSnapshots(U64 sessionEngine) override
    {
        record(QStringLiteral("watchSnapshots %1").arg(sessionEngine));
        auto listener = std::make_shared<Listener>();
        _listeners.push_back(listener);
        return stream(listener);
    }

    QCoro::Task<engine::TransferCapabilityDto> acceptOffer(U64, QString, QString, engine::CommitProfileDto,
                                                           engine::PlatformCallback) override
    {
        refuse(QStringLiteral("acceptOffer"));
    }
    QCoro::Task<void> cancelOutgoingOffer(U64) override { refuse(QStringLiteral("cancelOutgoingOffer")); }
    QCoro::Task<U64> createPresenceEngine(U64 sessionEngine) override
    {
        refuse(QStringLiteral("createPresenceEngine %1").arg(sessionEngine));
    }
    QCoro::Task<void> disposePresence(U64) override { refuse(QStringLiteral("disposePresence")); }
    QCoro::Task<void> rejectOffer(U64, QString) override { refuse(QStringLiteral("rejectOffer")); }
    QCoro::Task<engine::TransferCapabilityDto> sendOffer(U64, engine::NearbyPeerDto, std::optional<QString>,
                                                         std::optional<bool>, QString, QString, U64,
                                                         std::optional<QString>,
                                                         std::optional<engine::TransferFolderDto>) override
    {
        refuse(QStringLiteral("sendOffer"));
    }
    QCoro::Task<void> sendQuickText(U64, engine::NearbyPeerDto, QString) override { refuse(QStringLiteral("sendQuickText")); }
    QCoro::Task<void> setReceiveEnabled(U64, bool) override { refuse(QStringLiteral("setReceiveEnabled")); }
    QCoro::Task<void> startBrowsing(U64) override { refuse(QStringLiteral("startBrowsing")); }
    QCoro::Task<void> startPresence(U64, QString, engine::PeerPlatformDto, bool, std::optional<QString>,
                                    std::optional<engine::U32>, engine::PlatformCallback) override
    {
        refuse(QStringLiteral("startPresence"));
    }
    QCoro::Task<void> stopBrowsing(U64) override { refuse(QStringLiteral("stopBrowsing")); }
    QCoro::Task<bool> verifyDeviceIdentity(QString, QByteArray) override { refuse(QStringLiteral("verifyDeviceIdentity")); }
    QCoro::AsyncGenerator<QList<engine::IncomingTransferOfferDto>> watchIncomingOffers(U64) override
    {
        refuse(QStringLiteral("watchIncomingOffers"));
    }
    QCoro::AsyncGenerator<engine::IncomingQuickTextDto> watchIncomingQuickTexts(U64) override
    {
        refuse(QStringLiteral("watchIncomingQuickTexts"));
    }
    QCoro::AsyncGenerator<QList<engine::NearbyPeerDto>> watchNearbyPeers(U64) override
    {
        refuse(QStringLiteral("watchNearbyPeers"));
    }

private:
    struct Listener {
        std::deque<std::optional<engine::TransferSnapshotDto>> queue; // nullopt: end of stream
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

    void record(const QString &call)
    {
        calls.append(call);
        if (log)
            log->append(QStringLiteral("engine.") + call);
    }
    [[noreturn]] void refuse(const QString &call)
    {
        record(call);
        throw core::StateError(call + QStringLiteral(" is not part of this fake engine"));
    }

    static QCoro::AsyncGenerator<engine::TransferSnapshotDto> stream(std::shared_ptr<Listener> listener)
    {
        for (;;) {
            while (listener->queue.empty()) {
                channel::OneShotEvent event;
                listener->waiter = event;
                co_await event;
            }
            auto item = listener->queue.front();
            listener->queue.pop_front();
            if (!item)
                co_return;
            co_yield *item;
        }
    }

    std::vector<std::shared_ptr<Listener>> _listeners;
};

} // namespace wendro::test
