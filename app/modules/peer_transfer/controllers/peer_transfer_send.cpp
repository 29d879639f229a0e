// The controller's own sends: a send to a nearby device from its start to the offer taken or
// failed, and its cancel.
#include "peer_transfer_controller.h"

#include "core/errors.h"
#include "core/start_failure.h"
#include "infrastructure/transfer/transfer_services_log.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "peer_transfer_logging.h"

namespace wendro::peer_transfer {

bool PeerTransferController::isCurrentSend(quint64 ticket) const
{
    return !_closed && _sendOperation.isCurrent(ticket);
}

QCoro::Task<void> PeerTransferController::abandonResumable()
{
    if (_deps.resumableCoordinator) {
        const core::TaskScope::Token alive = _scope.token();
        co_await _deps.resumableCoordinator->abandon(_resumableTransferId);
        if (!alive)
            co_return;
    }
    _resumableTransferId.reset();
}

QCoro::Task<void> PeerTransferController::abandonTask(std::shared_ptr<ResumableTransferCoordinator> resumable,
                                                      std::optional<QString> transferId)
{
    if (resumable && transferId)
        co_await resumable->abandon(transferId);
}

QCoro::Task<void> PeerTransferController::giveUpOrphanedSend(OrphanedSend send, std::exception_ptr failure)
{
    if (failure && !isFolderZip64Cancelled(failure)) {
        core::FailedStartCleanup steps;
        if (send.history) {
            steps.discardHistory = [history = send.history, historyId = send.historyId] { return history->discard(historyId); };
            steps.finishHistory = [history = send.history, historyId = send.historyId, failure] {
                history->finishFailureFromError(historyId, failure);
            };
        }
        steps.abandonResumable = [send] { return abandonTask(send.resumable, send.transferId); };
        const core::StartFailure read = core::StartFailure::read(failure);
        QCoro::Task<void> cleaning = core::cleanUpFailedStart(read, std::move(steps));
        co_await std::move(cleaning);
        co_return;
    }
    if (send.history && send.historyId)
        send.history->finishFailure(send.historyId, QStringLiteral("cancelled"));
    QCoro::Task<void> abandoning = abandonTask(send.resumable, send.transferId);
    co_await std::move(abandoning);
}

QCoro::Task<void> PeerTransferController::sendTo(NearbyPeer peer)
{
    if (!_content.selectedSource() || peer.availability != PeerAvailability::ready || _closed || isTransferActive())
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    SendRun run;
    run.ticket = _sendOperation.next();
    channel::OneShotEvent done;
    _sendDone = done;
    const quint64 doneSerial = ++_sendDoneSerial;
    // Completes this call's `_sendDone` however the call ends, and forgets it if it is still the
    // current one; a controller that is gone or closing is not touched.
    struct Finish {
        core::TaskScope::Token alive;
        PeerTransferController *self;
        channel::OneShotEvent done;
        quint64 serial;
        ~Finish()
        {
            if (alive && self->_sendDoneSerial == serial)
                self->_sendDone.reset();
            done.set({});
        }
    } finish{alive, this, done, doneSerial};
    // What this send began, given up by the send itself once the controller is gone.
    run.orphan = OrphanedSend{_deps.historyTracker, _deps.resumableCoordinator, std::nullopt, std::nullopt};
    _beginSend(run, std::move(peer));

    std::exception_ptr failure;
    try {
        // No await inside a conditional expression: this compiler destroys its temporaries twice.
        const bool ready = co_await _readyContentAndDevice(run);
        if (!ready)
            co_return;
        const bool recorded = co_await _recordSend(run);
        if (!recorded)
            co_return;
        co_await _offerContent(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (!alive) {
        QCoro::Task<void> givingUp = giveUpOrphanedSend(run.orphan, failure);
        co_await std::move(givingUp);
        co_return;
    }
    co_await handleSendFailure(failure, run.ticket, run.contentSerial);
}

qint64 PeerTransferController::SendRun::elapsedMs(const PeerTransferClock &clock) const
{
    return (clock.nowMicros() - startedAt) / 1000;
}

void PeerTransferController::_beginSend(SendRun &run, NearbyPeer peer)
{
    _enterSendPhase(SendPhase::idle);
    _offerEndSnapshotDue = false;
    _lastTarget = peer;
    run.peer = std::move(peer);
    run.content = *_content.selectedSource();
    // The digests shown stay until the send's first snapshot.
    _restartProgress(TransferProgress::start(run.content).withDigestsOf(_progress));
    setFailure(std::nullopt);

    run.packing = SendContentChoice::requiresZip64BeforeSending(run.content);
    run.startedAt = _clock->nowMicros();
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] send name=%1 device=%2 zip64=%3")
                                            .arg(run.content.displayName, run.peer.displayName)
                                            .arg(run.packing);
    run.contentSerial = _content.selectionSerial();
}

QCoro::Task<bool> PeerTransferController::_readyContentAndDevice(SendRun &run)
{
    const core::TaskScope::Token alive = _scope.token();
    if (run.packing) {
        run.content = co_await _packing.pack(run.content, run.ticket);
        if (!alive)
            co_return false;
        run.contentSerial = _content.selectionSerial();
    }
    if (!isCurrentSend(run.ticket))
        co_return false;

    NearbyPeer device = co_await _packing.awaitReadyDevice(run.peer, run.ticket, run.packing);
    if (!alive || !isCurrentSend(run.ticket))
        co_return false;
    run.peer = device;
    _lastTarget = device;
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] device ready name=%1 host=%2 port=%3 elapsedMs=%4")
                                            .arg(device.displayName, device.endpointHost)
                                            .arg(device.endpointPort)
                                            .arg(run.elapsedMs(*_clock));

    _content.setPreparationProgress(std::nullopt);
    _enterSendPhase(SendPhase::offering);
    setStage(PeerTransferStage::connecting);
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] offering");
    co_return true;
}

QCoro::Task<bool> PeerTransferController::_recordSend(SendRun &run)
{
    const core::TaskScope::Token alive = _scope.token();
    if (_deps.resumableCoordinator) {
        run.content = co_await run.orphan.resumable->beginOutgoing(run.content, run.peer);
        run.orphan.transferId = run.content.transferId;
        if (!alive) {
            QCoro::Task<void> givingUp = giveUpOrphanedSend(run.orphan, nullptr);
            co_await std::move(givingUp);
            co_return false;
        }
        // Recorded before the ticket is looked at: a cancel or close that came meanwhile
        // abandons this task once the send has unwound, and with it the retained source.
        _resumableTransferId = run.content.transferId;
        if (!isCurrentSend(run.ticket))
            co_return false;
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] resumable task transferId=%1 elapsedMs=%2")
                                                .arg(run.content.transferId.value_or(QString()))
                                                .arg(run.elapsedMs(*_clock));
    }
    // The copy with the task's transfer id takes the place of the same source.
    _content.setSelectedSource(run.content);
    run.contentSerial = _content.selectionSerial();
    _resumableTransferId = run.content.transferId;
    run.orphan.transferId = run.content.transferId;

    if (_deps.historyTracker) {
        QString historyId = co_await run.orphan.history->beginOutgoing(run.content, run.peer, run.content.transferId);
        run.orphan.historyId = historyId;
        if (!alive) {
            QCoro::Task<void> givingUp = giveUpOrphanedSend(run.orphan, nullptr);
            co_await std::move(givingUp);
            co_return false;
        }
        _historyId = historyId;
        if (!isCurrentSend(run.ticket))
            co_return false;
    }
    co_return true;
}

QCoro::Task<void> PeerTransferController::_offerContent(SendRun &run)
{
    const core::TaskScope::Token alive = _scope.token();
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] sendOffer device=%1 name=%2 bytes=%3")
                                            .arg(run.peer.displayName, run.content.displayName)
                                            .arg(run.content.sizeBytes);
    co_await _deps.presenceRepository->sendOffer(run.content, run.peer);
    // Taken after the controller is gone: the token, the task and the row are the transfer's.
    if (!alive)
        co_return;
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] offer taken elapsedMs=%1").arg(run.elapsedMs(*_clock));

    // The token now belongs to the transfer.
    if (_content.isSameSelection(run.contentSerial))
        _content.setSelectedSource(std::nullopt);
    if (!isCurrentSend(run.ticket))
        co_return;
    _offerTaken();
    spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
}

QCoro::Task<void> PeerTransferController::handleSendFailure(std::exception_ptr error, quint64 ticket,
                                                            quint64 contentSerial)
{
    const core::TaskScope::Token alive = _scope.token();
    if (isFolderZip64Cancelled(error)) {
        if (!isCurrentSend(ticket))
            co_return;
        qCInfo(lcTransferServices).noquote() << QStringLiteral("[FolderZip64:App] preparation cancelled");
        _packing.showCancelled();
        _enterSendPhase(SendPhase::idle);
        _lastTarget.reset();
        setFailure(std::nullopt);
        setStage(_content.selectedSource() ? PeerTransferStage::ready : PeerTransferStage::idle);
        co_return;
    }

    const core::StartFailure failure = core::StartFailure::read(error);
    if (failure.isPlatform()) {
        const bool consumed = failure.tokenConsumed;
        // The engine or the host took the token: the selection no longer holds it.
        if (consumed && _content.isSameSelection(contentSerial))
            _content.setSelectedSource(std::nullopt);
        if (!isCurrentSend(ticket))
            co_return;
        // The offer's own last snapshot may still be on its way; it ends the same offer.
        _offerEndSnapshotDue = _sendPhase == SendPhase::offering && !isTerminalStage(_stage);
        core::FailedStartCleanup steps = _failedSendCleanup(error);
        QCoro::Task<void> cleaning = core::cleanUpFailedStart(failure, std::move(steps));
        co_await std::move(cleaning);
        if (!alive)
            co_return;
        _historyId.reset();
        if (consumed)
            _lastTarget.reset();
        // A declined offer took nothing: the same content may be offered again.
        const bool retryable = !consumed && (failure.retryable || failure.offerRejected);
        _enterSendPhase(retryable ? SendPhase::retryable : SendPhase::idle);
        _content.setPreparationProgress(std::nullopt);
        _fail(failure.platform->code(), failure.platform->message(), retryable);
        if (failure.code() != QStringLiteral("peer_unavailable"))
            spawnDetached(_presence.refreshBrowsingAfterOffer(), "PeerTransferController.browseAfterOffer");
        spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
        co_return;
    }

    if (!isCurrentSend(ticket))
        co_return;
    const QString text = core::describeException(error);
    qCWarning(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] send failed error=%1").arg(text);
    const bool wasPreparing = _sendPhase == SendPhase::preparing;
    core::FailedStartCleanup steps = _failedSendCleanup(error);
    QCoro::Task<void> cleaning = core::cleanUpFailedStart(failure, std::move(steps));
    co_await std::move(cleaning);
    if (!alive)
        co_return;
    _historyId.reset();
    _enterSendPhase(SendPhase::idle);
    _content.setPreparationProgress(std::nullopt);
    _fail(wasPreparing ? QStringLiteral("archive_failed") : QStringLiteral("internal"), text, false);
    spawnDetached(_presence.refreshBrowsingAfterOffer(), "PeerTransferController.browseAfterOffer");
    spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
}

// The selection keeps its token for a retry, so a failed send releases none here.
core::FailedStartCleanup PeerTransferController::_failedSendCleanup(std::exception_ptr error)
{
    core::FailedStartCleanup steps;
    if (std::shared_ptr<OutgoingTransferHistory> history = _deps.historyTracker) {
        const std::optional<QString> historyId = _historyId;
        steps.discardHistory = [history, historyId] { return history->discard(historyId); };
        steps.finishHistory = [history, historyId, error] { history->finishFailureFromError(historyId, error); };
    }
    // The step runs after the history's, when the controller may be gone: the task it began is
    // then abandoned by its id.
    steps.abandonResumable = [this, alive = _scope.token(), resumable = _deps.resumableCoordinator,
                              transferId = _resumableTransferId] {
        return alive ? abandonResumable() : abandonTask(resumable, transferId);
    };
    return steps;
}

QCoro::Task<void> PeerTransferController::retry()
{
    if (!canRetry() || !_lastTarget)
        co_return;
    co_await sendTo(*_lastTarget);
}

QCoro::Task<void> PeerTransferController::cancel()
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<PeerPresenceRepository> presence = _deps.presenceRepository;
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    // Tells close() when this cancel has ended, however it ends; a controller that is gone or
    // closing is not touched.
    const quint64 cancelSerial = ++_cancelSerial;
    channel::OneShotEvent ended;
    _runningCancels.emplace(cancelSerial, ended);
    struct Ended {
        core::TaskScope::Token alive;
        PeerTransferController *self;
        quint64 serial;
        channel::OneShotEvent ended;
        ~Ended()
        {
            if (alive)
                self->_runningCancels.erase(serial);
            ended.set({});
        }
    } guard{alive, this, cancelSerial, ended};

    if (_sendPhase == SendPhase::preparing) {
        co_await _cancelPreparation();
        co_return;
    }

    const quint64 ticket = _sendOperation.next();
    const bool wasOffering = _sendPhase == SendPhase::offering;
    const bool wasOfferingResumed = _sendPhase == SendPhase::resumedOffering;
    const quint64 rememberedSerial = _content.selectionSerial();
    const bool hadSelection = _content.selectedSource().has_value();
    if (wasOfferingResumed) {
        // What the coordinator reports of this offer from now on is not shown.
        _resumed.withdraw();
        _speed.forgetResumedPrefix();
    }
    // A running session stays until the engine confirms the cancel.
    if (_sendPhase != SendPhase::session)
        _enterSendPhase(SendPhase::idle);
    try {
        if (wasOfferingResumed) {
            // The resumed offer never held the selection; withdrawn here, or its session is
            // cancelled once the engine took it.
            co_await presence->cancelOutgoingOffer();
        } else if (wasOffering) {
            const bool withdrawn = co_await _withdrawOffer(presence, sessions, rememberedSerial, hadSelection);
            if (!withdrawn)
                co_return;
        } else {
            co_await sessions->cancel();
        }
        if (!alive)
            co_return;
        co_await _endCancelledSend(ticket);
    } catch (const core::PlatformException &error) {
        if (!alive)
            co_return;
        if (!_closed && _sendOperation.isCurrent(ticket)) {
            if (_deps.historyTracker)
                _deps.historyTracker->finishFailureFromError(_historyId, std::current_exception());
            _historyId.reset();
            _fail(error.code(), error.message(), core::StartFailure::read(std::current_exception()).retryable);
            spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
        }
    }
}

QCoro::Task<void> PeerTransferController::_cancelPreparation()
{
    const core::TaskScope::Token alive = _scope.token();
    const quint64 ticket = _sendOperation.next();
    _packing.showCancelling();
    if (_sendDone) {
        channel::OneShotEvent running = *_sendDone;
        co_await running;
        if (!alive)
            co_return;
    }
    if (!_closed && _sendOperation.isCurrent(ticket)) {
        _packing.showCancelled();
        setFailure(std::nullopt);
        _enterSendPhase(SendPhase::idle);
        _lastTarget.reset();
        setStage(_content.selectedSource() ? PeerTransferStage::ready : PeerTransferStage::idle);
    }
}

QCoro::Task<bool> PeerTransferController::_withdrawOffer(std::shared_ptr<PeerPresenceRepository> presence,
                                                         std::shared_ptr<TransferSessionRepository> sessions,
                                                         quint64 rememberedSerial, bool hadSelection)
{
    const core::TaskScope::Token alive = _scope.token();
    co_await presence->cancelOutgoingOffer();
    if (!alive)
        co_return false;
    if (_sendDone) {
        channel::OneShotEvent running = *_sendDone;
        co_await running;
        if (!alive)
            co_return false;
    }
    if (!hadSelection || !_content.isSameSelection(rememberedSerial)) {
        // The offer may already have become a session.
        co_await sessions->cancel();
    } else {
        // The offer never took the token.
        const TransferFile source = *_content.selectedSource();
        _content.setSelectedSource(std::nullopt);
        // What the withdrawn offer began is this cancel's to give up, also when the
        // controller goes away meanwhile.
        const OrphanedSend withdrawn{_deps.historyTracker, _deps.resumableCoordinator, _historyId, _resumableTransferId};
        std::exception_ptr releaseFailure;
        try {
            co_await sessions->releaseSource(source);
        } catch (const core::PlatformException &) {
            releaseFailure = std::current_exception();
        }
        if (!alive) {
            QCoro::Task<void> givingUp = giveUpOrphanedSend(withdrawn, nullptr);
            co_await std::move(givingUp);
            co_return false;
        }
        if (releaseFailure)
            std::rethrow_exception(releaseFailure);
    }
    if (!alive)
        co_return false;
    _lastTarget.reset();
    co_return true;
}

QCoro::Task<void> PeerTransferController::_endCancelledSend(quint64 ticket)
{
    const core::TaskScope::Token alive = _scope.token();
    // A close that came meanwhile leaves what the cancelled send began to this cancel; only
    // an open page shows the cancel.
    const bool shown = !_closed && _sendOperation.isCurrent(ticket);
    if (shown || (_closed && _ticketAtClose == ticket)) {
        if (_deps.historyTracker)
            _deps.historyTracker->finishFailure(_historyId, QStringLiteral("cancelled"));
        co_await abandonResumable();
        if (!alive)
            co_return;
        _historyId.reset();
    }
    if (shown) {
        _endSession();
        _speed.stop();
        setFailure(std::nullopt);
        setStage(PeerTransferStage::cancelled);
        spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
    }
}

} // namespace wendro::peer_transfer
