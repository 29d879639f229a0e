#pragma once

// Decides every offer that other devices send here. The engine's pending offers arrive as whole
// lists, handled strictly one after another; each offer not handled yet is accepted silently
// (the resume of a receive this device still keeps), rejected (a resume that matches nothing,
// or a sender that is busy), passed over (expired) or presented to the user, one at a time.
// The presented offer's actions resolve the receive folder, begin the history record and the
// resumable task, hand the offer to the engine and record the sender as trusted.
//
// It owns the destination token of the offer it presents and releases it whenever that folder
// is no longer needed, unless the engine took it.
//
// Everything it starts without awaiting belongs to its task scope: dispose waits for it (within
// the dispose wait limit), and once the coordinator is gone a step that resumes touches nothing
// of it. An acceptance already handing its offer to the engine finishes that on its own copies
// of the services, and one that fails gives back what it took.
#include "channel/one_shot.h"
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/incoming_transfer_history.h"
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace wendro::peer_transfer {

class IncomingTransferCoordinator {
public:
    using Clock = core::WallClock;

    // How long dispose waits for a running list step and for an acceptance in flight (either
    // may be waiting for the user in a folder picker) before it goes on without them.
    static constexpr std::chrono::milliseconds kDisposeWaitLimit{3000};

    struct Dependencies {
        std::shared_ptr<PeerPresenceRepository> presence;
        std::shared_ptr<DefaultDestinationRepository> destinations;
        std::shared_ptr<PeerTrustStore> trustStore;
        std::shared_ptr<IncomingTransferPresenter> presenter;
        std::shared_ptr<TransferSessionRepository> sessions;
        std::shared_ptr<IncomingTransferHistory> history;
        // Null: no resumable tasks are kept (resume requests match nothing).
        std::shared_ptr<ResumableTransferCoordinator> resumableTasks;
        Clock clock = &core::systemTimeUtc;
        std::chrono::milliseconds disposeWaitLimit = kDisposeWaitLimit;
    };

    explicit IncomingTransferCoordinator(Dependencies dependencies);
    ~IncomingTransferCoordinator();
    IncomingTransferCoordinator(const IncomingTransferCoordinator &) = delete;
    IncomingTransferCoordinator &operator=(const IncomingTransferCoordinator &) = delete;

    // Subscribes to the engine's offer lists once; nothing after dispose.
    void start();
    // Stops following offers, waits (at most kDisposeWaitLimit) for the running step and
    // acceptance, releases the presented offer's folder, withdraws its dialog and waits (within
    // the same limit) for everything else it started.
    QCoro::Task<void> dispose();

    // For tests and logs.
    std::optional<QString> currentOfferId() const;
    bool isHandled(const QString &offerId) const { return _handledOfferIds.contains(offerId); }
    bool isDeciding() const { return _deciding; }

    // A transfer id that a resumable receive can be stored under: 32 lower-case hex digits.
    static bool isResumableTransferId(const std::optional<QString> &transferId);

private:
    QCoro::Task<void> _listen();
    void _schedule(QList<IncomingTransferOffer> list);
    QCoro::Task<void> _handleOffers(QList<IncomingTransferOffer> list);
    QCoro::Task<void> _present(IncomingTransferOffer offer);
    void _scheduleExpiration(const IncomingTransferOffer &offer);
    void _cancelTimer();
    void _expire(QString offerId);
    // Expires the current offer when its time has passed; true when it did.
    bool _expireIfOverdue(const IncomingTransferOffer &offer);
    // The dialog of a resumed receive: it follows the progress, with Cancel Receiving, starting
    // from the bytes the interrupted receive kept.
    static std::shared_ptr<IncomingTransferPresentation> _resumedPresentation(std::shared_ptr<TransferSessionRepository> sessions,
                                                                              const IncomingTransferOffer &offer,
                                                                              std::int64_t heldBytes);
    QCoro::Task<IncomingAcceptanceResult> _accept(IncomingTransferOffer offer);
    QCoro::Task<IncomingAcceptanceResult> _acceptTracked(IncomingTransferOffer offer);
    QCoro::Task<IncomingAcceptanceResult> _acceptInner(IncomingTransferOffer offer);
    void _complete(const QString &offerId);
    QCoro::Task<void> _reject(IncomingTransferOffer offer);
    QCoro::Task<std::optional<ReceiveDestination>> _changeLocation(IncomingTransferOffer offer);
    void _resumeOrDismissAfterDecisionFailure(const IncomingTransferOffer &offer);
    QCoro::Task<void> _acceptResumedOffer(IncomingTransferOffer offer, ResumableTransferTask task);
    std::optional<ReceiveDestination> _clearCurrent(const QString &offerId);
    static QCoro::Task<void> _releaseDestination(std::shared_ptr<DefaultDestinationRepository> destinations,
                                                 std::optional<ReceiveDestination> destination);
    // Records an accepted sender in the trust store; a failure is logged and changes nothing else.
    static QCoro::Task<void> _recordTrust(std::shared_ptr<PeerTrustStore> trustStore, NearbyPeer peer);
    // Releases without waiting; a failure is logged.
    void _releaseDetached(std::optional<ReceiveDestination> destination);
    void _dismissDetached(QString offerId);
    void _endDetached(QString offerId, IncomingOfferEnd end);
    bool _isCurrent(const IncomingTransferOffer &offer) const;

    // The presentation's actions, which may be called after the coordinator is gone: they do
    // nothing then.
    static QCoro::Task<IncomingAcceptanceResult> acceptThrough(IncomingTransferCoordinator *self,
                                                               core::TaskScope::Token alive, IncomingTransferOffer offer);
    static QCoro::Task<void> rejectThrough(IncomingTransferCoordinator *self, core::TaskScope::Token alive,
                                           IncomingTransferOffer offer);
    static QCoro::Task<std::optional<ReceiveDestination>>
    changeLocationThrough(IncomingTransferCoordinator *self, core::TaskScope::Token alive, IncomingTransferOffer offer);

    Dependencies _deps;
    std::optional<core::Subscription<QList<IncomingTransferOffer>>> _offerSubscription;
    core::SerialChain _queue;
    QSet<QString> _handledOfferIds;
    QSet<QString> _listedOfferIds;
    std::optional<IncomingTransferOffer> _currentOffer;
    std::optional<ReceiveDestination> _currentDestination;
    std::unique_ptr<QTimer> _expiryTimer;
    bool _deciding = false;
    core::SingleFlight<IncomingAcceptanceResult> _acceptFlight;
    // Set when the acceptance in flight ends.
    std::optional<channel::OneShotEvent> _acceptTask;
    bool _closed = false;
    // The shows of presented offers: a dialog may stay open through the shutdown, so dispose
    // ends them without waiting for them.
    core::TaskScope _presentations;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
