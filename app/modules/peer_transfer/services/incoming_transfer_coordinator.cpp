#include "incoming_transfer_coordinator.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "core/start_failure.h"
#include "infrastructure/transfer/transfer_services_log.h"
#include "modules/peer_transfer/services/bounded_wait.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

#include <algorithm>
#include <climits>

namespace wendro::peer_transfer {

namespace {

const QString kWaitContext = QStringLiteral("IncomingTransferCoordinator.wait");

// These keep the service they call alive until its step ends; a failure is the caller's to log.
QCoro::Task<void> showHeld(std::shared_ptr<IncomingTransferPresenter> presenter,
                           std::shared_ptr<IncomingTransferPresentation> presentation)
{
    co_await presenter->show(std::move(presentation));
}

QCoro::Task<void> dismissHeld(std::shared_ptr<IncomingTransferPresenter> presenter, QString offerId)
{
    co_await presenter->dismiss(std::move(offerId));
}

QCoro::Task<void> endHeld(std::shared_ptr<IncomingTransferPresenter> presenter, QString offerId, IncomingOfferEnd end)
{
    co_await presenter->endOffer(std::move(offerId), end);
}

// An offer that leaves the engine's list this close to its expiry has run out rather than been
// taken back: the engine's own expiry may come a moment before this side's timer.
constexpr qint64 kExpirySlackMs = 1000;

QCoro::Task<void> releaseHeld(std::shared_ptr<DefaultDestinationRepository> destinations, ReceiveDestination destination)
{
    co_await destinations->releaseRuntime(std::move(destination));
}

QCoro::Task<void> abandonHeld(std::shared_ptr<ResumableTransferCoordinator> tasks, QString transferId)
{
    co_await tasks->abandon(std::move(transferId));
}

const QString kReleaseContext = QStringLiteral("[Transfer:Incoming] release of destination");

// How a failed acceptance gives back what it held: the destination unless the engine took it,
// the history row, and a resumable task it began.
core::FailedStartCleanup acceptanceCleanup(const IncomingTransferCoordinator::Dependencies &deps,
                                           std::optional<ReceiveDestination> destination,
                                           std::optional<QString> historyId, std::exception_ptr failure,
                                           std::optional<QString> resumableTransferId)
{
    core::FailedStartCleanup steps;
    if (destination)
        steps.releaseToken = [destinations = deps.destinations, held = *destination] {
            return core::logFailure(releaseHeld(destinations, held), kReleaseContext, lcTransferServices());
        };
    steps.finishHistory = [history = deps.history, historyId, failure] {
        history->finishFailureFromError(historyId, failure);
    };
    if (resumableTransferId && deps.resumableTasks) {
        steps.keepResumable = [tasks = deps.resumableTasks, id = *resumableTransferId] { tasks->deactivate(id); };
        // Abandoning stops following the task and drops it with its partial data.
        steps.abandonResumable = [tasks = deps.resumableTasks, id = *resumableTransferId] {
            tasks->deactivate(id);
            return core::logFailure(abandonHeld(tasks, id), QStringLiteral("[Transfer:Incoming] abandon"),
                                    lcTransferServices());
        };
    }
    return steps;
}

} // namespace

IncomingTransferCoordinator::IncomingTransferCoordinator(Dependencies dependencies) : _deps(std::move(dependencies))
{
    if (!_deps.clock)
        _deps.clock = &core::systemTimeUtc;
}

IncomingTransferCoordinator::~IncomingTransferCoordinator()
{
    // Gone without dispose: the presented offer's folder is given back as dispose gives it back
    // (a decision in flight gives back its own).
    if (!_deciding)
        _releaseDetached(std::exchange(_currentDestination, std::nullopt));
    _presentations.end();
    _scope.end();
}

bool IncomingTransferCoordinator::isResumableTransferId(const std::optional<QString> &transferId)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return transferId && pattern.match(*transferId).hasMatch();
}

std::optional<QString> IncomingTransferCoordinator::currentOfferId() const
{
    if (!_currentOffer)
        return std::nullopt;
    return _currentOffer->offerId;
}

bool IncomingTransferCoordinator::_isCurrent(const IncomingTransferOffer &offer) const
{
    return _currentOffer && _currentOffer->offerId == offer.offerId;
}

void IncomingTransferCoordinator::start()
{
    if (_closed || _offerSubscription)
        return;
    _offerSubscription.emplace(_deps.presence->watchIncomingOffers());
    _scope.spawn(_listen(), QStringLiteral("IncomingTransferCoordinator.listen"));
}

QCoro::Task<void> IncomingTransferCoordinator::_listen()
{
    const core::TaskScope::Token alive = _scope.token();
    for (;;) {
        if (!alive || !_offerSubscription)
            co_return;
        QCoro::Task<std::optional<QList<IncomingTransferOffer>>> next = _offerSubscription->next();
        std::optional<QList<IncomingTransferOffer>> list;
        try {
            list = co_await std::move(next);
        } catch (...) {
            // The stream failed and is over; the coordinator does not subscribe again.
            co_return;
        }
        if (!list || !alive)
            co_return;
        _schedule(std::move(*list));
    }
}

void IncomingTransferCoordinator::_schedule(QList<IncomingTransferOffer> list)
{
    if (_closed)
        return;
    // The step may start after the coordinator is gone (it waits for the step before it).
    auto step = [this, alive = _scope.token(), list = std::move(list)]() -> QCoro::Task<void> {
        if (!alive)
            co_return;
        // A failed step ends there; its unfinished offers are looked at with the next list.
        try {
            co_await _handleOffers(list);
        } catch (...) {
            qCWarning(lcTransferServices).noquote() << "[Transfer:Incoming] offer list step failed"
                                                    << core::describeException(std::current_exception());
        }
    };
    _scope.spawn(_queue.run(std::move(step)), QStringLiteral("IncomingTransferCoordinator.handleOffers"));
}

QCoro::Task<void> IncomingTransferCoordinator::_handleOffers(QList<IncomingTransferOffer> list)
{
    if (_closed)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<PeerPresenceRepository> presence = _deps.presence;
    _listedOfferIds.clear();
    for (const IncomingTransferOffer &offer : list)
        _listedOfferIds.insert(offer.offerId);

    if (_currentOffer) {
        const QString currentId = _currentOffer->offerId;
        if (_listedOfferIds.contains(currentId) || _deciding)
            co_return;
        // The presented offer left the engine's list: the sender took it back, or it ran out.
        const IncomingOfferEnd end = _deps.clock().msecsTo(_currentOffer->expiresAt) <= kExpirySlackMs
            ? IncomingOfferEnd::expired
            : IncomingOfferEnd::withdrawn;
        if (end == IncomingOfferEnd::expired)
            _deps.history->recordExpiredOffer(*_currentOffer);
        std::optional<ReceiveDestination> destination = _clearCurrent(currentId);
        _handledOfferIds.insert(currentId);
        std::exception_ptr releaseFailure;
        try {
            co_await _releaseDestination(_deps.destinations, destination);
        } catch (...) {
            releaseFailure = std::current_exception();
        }
        if (!alive) {
            if (releaseFailure)
                std::rethrow_exception(releaseFailure);
            co_return;
        }
        _endDetached(currentId, end);
        if (releaseFailure)
            std::rethrow_exception(releaseFailure);
    }

    for (const IncomingTransferOffer &offer : list) {
        if (_closed)
            co_return;
        if (_handledOfferIds.contains(offer.offerId))
            continue;
        if (offer.resumeRequested) {
            std::optional<ResumableTransferTask> task;
            if (_deps.resumableTasks)
                task = _deps.resumableTasks->incomingTaskFor(offer);
            if (task) {
                co_await _acceptResumedOffer(offer, *task);
                co_return;
            }
            qCInfo(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] resume request matches no task offer=") + offer.offerId;
            co_await presence->rejectOffer(offer.offerId);
            if (!alive)
                co_return;
            _handledOfferIds.insert(offer.offerId);
            continue;
        }
        if (offer.peer.availability == PeerAvailability::busy) {
            qCInfo(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] offer from a busy device declined offer=")
                                                        + offer.offerId;
            co_await presence->rejectOffer(offer.offerId);
            if (!alive)
                co_return;
            _handledOfferIds.insert(offer.offerId);
            continue;
        }
        if (_deps.clock() < offer.expiresAt) {
            co_await _present(offer);
            co_return;
        }
        _handledOfferIds.insert(offer.offerId);
    }
}

QCoro::Task<void> IncomingTransferCoordinator::_present(IncomingTransferOffer offer)
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<DefaultDestinationRepository> destinations = _deps.destinations;
    std::optional<ReceiveDestination> destination = co_await destinations->loadCurrent();
    if (!alive || _closed) {
        co_await _releaseDestination(destinations, destination);
        co_return;
    }
    _currentOffer = offer;
    _currentDestination = destination;
    _scheduleExpiration(offer);

    auto presentation = std::make_shared<IncomingTransferPresentation>();
    presentation->offer = offer;
    presentation->destination = destination;
    presentation->accept = [this, alive, offer] { return acceptThrough(this, alive, offer); };
    presentation->reject = [this, alive, offer] { return rejectThrough(this, alive, offer); };
    presentation->changeLocation = [this, alive, offer] { return changeLocationThrough(this, alive, offer); };
    presentation->snapshots = std::make_shared<core::Subscription<TransferSnapshot>>(_deps.sessions->watch());
    std::shared_ptr<TransferSessionRepository> sessions = _deps.sessions;
    presentation->cancelTransfer = [sessions] { return sessions->cancel(); };
    const QString context = QStringLiteral("[Transfer:Incoming] show offer=") + presentation->offer.offerId;
    _presentations.spawn(showHeld(_deps.presenter, std::move(presentation)), context, core::DetachedFailure::warning,
                         lcTransferServices());
}

std::shared_ptr<IncomingTransferPresentation> IncomingTransferCoordinator::_resumedPresentation(
    std::shared_ptr<TransferSessionRepository> sessions, const IncomingTransferOffer &offer, std::int64_t heldBytes)
{
    auto presentation = std::make_shared<IncomingTransferPresentation>();
    presentation->offer = offer;
    presentation->resumed = true;
    presentation->heldBytes = std::clamp<std::int64_t>(heldBytes, 0, std::max<std::int64_t>(offer.sizeBytes, 0));
    // Decided already: the offer view's actions do nothing.
    presentation->accept = []() -> QCoro::Task<IncomingAcceptanceResult> { co_return IncomingAcceptanceResult::accepted; };
    presentation->reject = []() -> QCoro::Task<void> { co_return; };
    presentation->changeLocation = []() -> QCoro::Task<std::optional<ReceiveDestination>> { co_return std::nullopt; };
    presentation->snapshots = std::make_shared<core::Subscription<TransferSnapshot>>(sessions->watch());
    presentation->cancelTransfer = [sessions] { return sessions->cancel(); };
    return presentation;
}

QCoro::Task<IncomingAcceptanceResult> IncomingTransferCoordinator::acceptThrough(IncomingTransferCoordinator *self,
                                                                                 core::TaskScope::Token alive,
                                                                                 IncomingTransferOffer offer)
{
    if (!alive)
        co_return IncomingAcceptanceResult::rejected;
    co_return co_await self->_accept(std::move(offer));
}

QCoro::Task<void> IncomingTransferCoordinator::rejectThrough(IncomingTransferCoordinator *self,
                                                             core::TaskScope::Token alive, IncomingTransferOffer offer)
{
    if (!alive)
        co_return;
    co_await self->_reject(std::move(offer));
}

QCoro::Task<std::optional<ReceiveDestination>> IncomingTransferCoordinator::changeLocationThrough(
    IncomingTransferCoordinator *self, core::TaskScope::Token alive, IncomingTransferOffer offer)
{
    if (!alive)
        co_return std::nullopt;
    co_return co_await self->_changeLocation(std::move(offer));
}

void IncomingTransferCoordinator::_cancelTimer()
{
    if (_expiryTimer) {
        _expiryTimer->stop();
        // Not deleted here: this may run inside the timer's own signal.
        _expiryTimer.release()->deleteLater();
    }
}

void IncomingTransferCoordinator::_scheduleExpiration(const IncomingTransferOffer &offer)
{
    _cancelTimer();
    if (_closed || !_isCurrent(offer))
        return;
    const qint64 remaining = std::max<qint64>(0, _deps.clock().msecsTo(offer.expiresAt));
    _expiryTimer = std::make_unique<QTimer>();
    _expiryTimer->setSingleShot(true);
    // The timer is the coordinator's own and stopped before it is let go: it never fires for
    // a coordinator that is gone.
    const QString offerId = offer.offerId;
    QObject::connect(_expiryTimer.get(), &QTimer::timeout, _expiryTimer.get(), [this, offerId] { _expire(offerId); });
    _expiryTimer->start(static_cast<int>(std::min<qint64>(remaining, INT_MAX)));
}

void IncomingTransferCoordinator::_expire(QString offerId)
{
    if (_closed || !_currentOffer || _currentOffer->offerId != offerId || _deciding)
        return;
    const IncomingTransferOffer expired = *_currentOffer;
    std::optional<ReceiveDestination> destination = _clearCurrent(offerId);
    _handledOfferIds.insert(offerId);
    qCInfo(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] offer expired offer=") + offerId;
    _deps.history->recordExpiredOffer(expired);
    _releaseDetached(destination);
    _endDetached(offerId, IncomingOfferEnd::expired);
}

bool IncomingTransferCoordinator::_expireIfOverdue(const IncomingTransferOffer &offer)
{
    // The timer may not have had its turn (a folder picker was open): the clock decides.
    if (!_isCurrent(offer) || _deps.clock() < offer.expiresAt)
        return false;
    _expire(offer.offerId);
    return true;
}

std::optional<ReceiveDestination> IncomingTransferCoordinator::_clearCurrent(const QString &offerId)
{
    if (!_currentOffer || _currentOffer->offerId != offerId)
        return std::nullopt;
    _cancelTimer();
    std::optional<ReceiveDestination> destination = std::exchange(_currentDestination, std::nullopt);
    _currentOffer.reset();
    return destination;
}

QCoro::Task<void> IncomingTransferCoordinator::_recordTrust(std::shared_ptr<PeerTrustStore> trustStore, NearbyPeer peer)
{
    try {
        co_await trustStore->markAccepted(peer);
    } catch (...) {
        qCWarning(lcTransferServices).noquote() << "[Transfer:Incoming] trust record failed"
                                                << core::describeException(std::current_exception());
    }
}

QCoro::Task<void> IncomingTransferCoordinator::_releaseDestination(std::shared_ptr<DefaultDestinationRepository> destinations,
                                                                   std::optional<ReceiveDestination> destination)
{
    if (destination)
        co_await destinations->releaseRuntime(*destination);
}

void IncomingTransferCoordinator::_releaseDetached(std::optional<ReceiveDestination> destination)
{
    if (destination)
        _scope.spawn(releaseHeld(_deps.destinations, *destination), kReleaseContext, core::DetachedFailure::warning,
                     lcTransferServices());
}

void IncomingTransferCoordinator::_endDetached(QString offerId, IncomingOfferEnd end)
{
    const QString context = QStringLiteral("[Transfer:Incoming] end offer=") + offerId;
    _scope.spawn(endHeld(_deps.presenter, std::move(offerId), end), context, core::DetachedFailure::warning,
                 lcTransferServices());
}

void IncomingTransferCoordinator::_dismissDetached(QString offerId)
{
    const QString context = QStringLiteral("[Transfer:Incoming] dismiss offer=") + offerId;
    _scope.spawn(dismissHeld(_deps.presenter, std::move(offerId)), context, core::DetachedFailure::warning,
                 lcTransferServices());
}

QCoro::Task<IncomingAcceptanceResult> IncomingTransferCoordinator::_accept(IncomingTransferOffer offer)
{
    // A second caller while one acceptance runs gets that acceptance's result, whatever offer
    // it was started for. The flight keeps its slot in its own frame, not in the coordinator.
    // Built before the co_await: a lambda temporary inside it is destroyed twice by g++ 12.
    std::function<QCoro::Task<IncomingAcceptanceResult>()> operation = [this, offer] { return _acceptTracked(offer); };
    co_return co_await _acceptFlight.run(std::move(operation));
}

QCoro::Task<IncomingAcceptanceResult> IncomingTransferCoordinator::_acceptTracked(IncomingTransferOffer offer)
{
    channel::OneShotEvent done;
    _acceptTask = done;
    struct Finish {
        IncomingTransferCoordinator *owner;
        core::TaskScope::Token alive;
        channel::OneShotEvent done;
        ~Finish()
        {
            if (alive)
                owner->_acceptTask.reset();
            done.set({});
        }
    } finish{this, _scope.token(), done};
    co_return co_await _acceptInner(std::move(offer));
}

QCoro::Task<IncomingAcceptanceResult> IncomingTransferCoordinator::_acceptInner(IncomingTransferOffer offer)
{
    if (_closed || !_isCurrent(offer) || _expireIfOverdue(offer))
        co_return IncomingAcceptanceResult::rejected;
    const core::TaskScope::Token alive = _scope.token();
    // Once the offer is being handed to the engine the acceptance finishes on these copies,
    // also when the coordinator goes away meanwhile.
    const Dependencies deps = _deps;

    std::optional<ReceiveDestination> destination = _currentDestination;
    if (!destination) {
        std::optional<ReceiveDestination> resolved = co_await deps.destinations->resolveForAcceptance();
        if (!alive) {
            co_await _releaseDestination(deps.destinations, resolved);
            co_return IncomingAcceptanceResult::rejected;
        }
        if (_closed || !_isCurrent(offer) || _expireIfOverdue(offer)) {
            // Disposed, expired or gone while the picker was open.
            _releaseDetached(resolved);
            co_return IncomingAcceptanceResult::rejected;
        }
        _currentDestination = resolved;
        destination = resolved;
    }
    if (!destination) {
        // The user cancelled the folder picker: the offer is declined.
        co_await _reject(offer);
        co_return IncomingAcceptanceResult::rejected;
    }

    _deciding = true;
    _cancelTimer();
    const QString offerId = offer.offerId;
    std::optional<QString> historyId;
    bool taskStarted = false;
    std::exception_ptr failure;
    try {
        historyId = co_await deps.history->beginIncoming(offer, std::nullopt);
        taskStarted = true;
        if (!isResumableTransferId(offer.transferId))
            throw core::FormatException(QStringLiteral("接收请求缺少有效的续传任务 ID"));
        if (deps.resumableTasks)
            co_await deps.resumableTasks->beginIncoming(offer);
        co_await deps.presence->acceptOffer(*destination, offerId);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        if (alive) {
            _deciding = false;
            // The engine owns the destination token now.
            _currentDestination.reset();
            _complete(offerId);
        }
        qCInfo(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] offer accepted offer=") + offerId;
        co_await _recordTrust(deps.trustStore, offer.peer);
        co_return IncomingAcceptanceResult::accepted;
    }

    qCWarning(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] acceptance failed offer=") + offerId
                                            << core::describeException(failure);
    // Nothing was stored under an id that is not a resumable one.
    const bool resumable = taskStarted && isResumableTransferId(offer.transferId);
    if (alive)
        _currentDestination.reset();
    // Built before the co_await: a temporary inside it is destroyed twice by g++ 12.
    const core::StartFailure parsed = core::StartFailure::read(failure);
    core::FailedStartCleanup steps =
        acceptanceCleanup(deps, destination, historyId, failure, resumable ? offer.transferId : std::nullopt);
    co_await core::cleanUpFailedStart(parsed, std::move(steps));
    if (alive) {
        _deciding = false;
        _resumeOrDismissAfterDecisionFailure(offer);
    }
    std::rethrow_exception(failure);
}

void IncomingTransferCoordinator::_complete(const QString &offerId)
{
    _handledOfferIds.insert(offerId);
    _clearCurrent(offerId);
}

void IncomingTransferCoordinator::_resumeOrDismissAfterDecisionFailure(const IncomingTransferOffer &offer)
{
    if (_closed || !_isCurrent(offer))
        return;
    if (_listedOfferIds.contains(offer.offerId)) {
        _scheduleExpiration(offer);
        return;
    }
    std::optional<ReceiveDestination> destination = _clearCurrent(offer.offerId);
    _handledOfferIds.insert(offer.offerId);
    _releaseDetached(destination);
    _dismissDetached(offer.offerId);
}


QCoro::Task<void> IncomingTransferCoordinator::_reject(IncomingTransferOffer offer)
{
    if (_closed || _handledOfferIds.contains(offer.offerId) || !_isCurrent(offer) || _deciding)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<DefaultDestinationRepository> destinations = _deps.destinations;
    // The folder this decision gives back when the coordinator goes away while it waits; while
    // it decides nothing else changes the folder.
    const std::optional<ReceiveDestination> held = _currentDestination;
    _deciding = true;
    _cancelTimer();
    std::exception_ptr failure;
    try {
        co_await _deps.presence->rejectOffer(offer.offerId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_await _releaseDestination(destinations, held);
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    _deciding = false;
    if (failure) {
        _resumeOrDismissAfterDecisionFailure(offer);
        std::rethrow_exception(failure);
    }
    std::optional<ReceiveDestination> destination = _clearCurrent(offer.offerId);
    _handledOfferIds.insert(offer.offerId);
    co_await _releaseDestination(destinations, destination);
}

QCoro::Task<std::optional<ReceiveDestination>> IncomingTransferCoordinator::_changeLocation(IncomingTransferOffer offer)
{
    if (_closed || !_isCurrent(offer) || _deciding)
        co_return std::nullopt;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<DefaultDestinationRepository> destinations = _deps.destinations;
    std::optional<ReceiveDestination> picked = co_await destinations->pickDestinationDirectory();
    if (!picked)
        co_return std::nullopt;
    if (!alive) {
        co_await _releaseDestination(destinations, picked);
        co_return std::nullopt;
    }
    if (_closed || !_isCurrent(offer) || _deciding || _expireIfOverdue(offer)) {
        _releaseDetached(picked);
        co_return std::nullopt;
    }
    std::optional<ReceiveDestination> previous = std::exchange(_currentDestination, picked);
    if (previous && previous->destinationToken != picked->destinationToken)
        _releaseDetached(previous);
    co_return picked;
}

// Once started it runs to its end on its own copies of the services, also when the coordinator
// goes away meanwhile: the offer is accepted, or what it took is given back.
QCoro::Task<void> IncomingTransferCoordinator::_acceptResumedOffer(IncomingTransferOffer offer,
                                                                   ResumableTransferTask task)
{
    const core::TaskScope::Token alive = _scope.token();
    const Dependencies deps = _deps;
    const QString offerId = offer.offerId;
    std::optional<ReceiveDestination> destination;
    std::optional<QString> historyId;
    bool activated = false;
    std::shared_ptr<IncomingTransferPresentation> progress;
    std::exception_ptr failure;
    try {
        destination = co_await deps.destinations->loadCurrent();
        if (!destination)
            destination = co_await deps.destinations->resolveForAcceptance();
        if (!destination) {
            co_await deps.presence->rejectOffer(offerId);
            if (alive)
                _handledOfferIds.insert(offerId);
            co_return;
        }
        historyId = co_await deps.history->beginIncoming(offer, task.createdAt);
        activated = true;
        deps.resumableTasks->activateIncomingResume(task);
        // Subscribed before the engine takes the offer, so that the dialog misses no snapshot.
        progress = _resumedPresentation(deps.sessions, offer, task.transferredBytes);
        co_await deps.presence->acceptOffer(*destination, offerId);
        if (alive)
            _handledOfferIds.insert(offerId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        qCInfo(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] resume accepted offer=") + offerId;
        if (alive) {
            // No question: the receive shows its progress and outcome.
            const QString context = QStringLiteral("[Transfer:Incoming] show resumed offer=") + offerId;
            _presentations.spawn(showHeld(deps.presenter, std::move(progress)), context, core::DetachedFailure::warning,
                                 lcTransferServices());
        }
        co_await _recordTrust(deps.trustStore, offer.peer);
        co_return;
    }
    qCWarning(lcTransferServices).noquote() << QStringLiteral("[Transfer:Incoming] resume failed offer=") + offerId
                                            << core::describeException(failure);
    // Built before the co_await: a temporary inside it is destroyed twice by g++ 12.
    const core::StartFailure parsed = core::StartFailure::read(failure);
    core::FailedStartCleanup steps = acceptanceCleanup(
        deps, destination, historyId, failure, activated ? std::optional<QString>(task.transferId) : std::nullopt);
    co_await core::cleanUpFailedStart(parsed, std::move(steps));
    if (alive)
        _handledOfferIds.insert(offerId);
}

QCoro::Task<void> IncomingTransferCoordinator::dispose()
{
    if (_closed)
        co_return;
    _closed = true;
    const core::TaskScope::Token alive = _scope.token();
    _cancelTimer();
    if (_offerSubscription)
        _offerSubscription->cancel();

    // The list step and the acceptance may both be waiting for the user (a folder picker);
    // they are waited for together at most the dispose wait limit. Whatever they obtain after that
    // sees the coordinator closed and gives it back.
    const QDeadlineTimer deadline(_deps.disposeWaitLimit);
    channel::OneShotEvent queueIdle;
    _scope.spawn(setWhenDone(_queue.idle(), queueIdle), QStringLiteral("IncomingTransferCoordinator.idle"));
    if (!co_await waitUntil(queueIdle, deadline, kWaitContext)) {
        if (!alive)
            co_return;
        qCWarning(lcTransferServices).noquote() << "[Transfer:Incoming] dispose went on with an offer list step still running";
    }
    if (!alive)
        co_return;
    if (_acceptTask) {
        const bool settled = co_await waitUntil(*_acceptTask, deadline, kWaitContext);
        if (!alive)
            co_return;
        if (!settled)
            qCWarning(lcTransferServices).noquote() << "[Transfer:Incoming] dispose went on with an acceptance still running";
    }

    std::optional<IncomingTransferOffer> offer = std::exchange(_currentOffer, std::nullopt);
    std::optional<ReceiveDestination> destination = std::exchange(_currentDestination, std::nullopt);
    // An acceptance still past its start owns the folder it is handing to the engine.
    if (!_deciding)
        _releaseDetached(destination);
    _deciding = false;
    if (offer)
        _dismissDetached(offer->offerId);

    // The rest of what it started sees the close at its next step and is waited for within the
    // same limit; the dialogs' shows are not waited for.
    _presentations.end();
    channel::OneShotEvent drained;
    core::runDetached(setWhenDone(_scope.close(), drained), QStringLiteral("IncomingTransferCoordinator.close"));
    if (!co_await waitUntil(drained, deadline, kWaitContext))
        qCWarning(lcTransferServices).noquote() << "[Transfer:Incoming] dispose went on with a task still running";
}

} // namespace wendro::peer_transfer
