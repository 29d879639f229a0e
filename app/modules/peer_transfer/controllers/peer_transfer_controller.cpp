/*
 * Keeps what the transfer views show in step with the engine and with the parts the controller
 * owns. Snapshots arrive through one subscription loop and are turned into progress, send phase,
 * stage and failure; changed values are announced by signals, and derivedStateChanged makes the
 * views read the computed predicates again. Phase and stage are separate: the phase says where
 * this device's own send stands, the stage can also belong to a receive, and the predicates
 * combine the two. Views start coroutines in a task scope and do not wait for them. Closing
 * depends on its order: refuse new state, withdraw an open offer, wait for the send and its
 * cancels, release the selection, end the streams, then wait for the remaining tasks.
 */
#include "peer_transfer_controller.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/presence/device_alias_rules.h"
#include "peer_transfer_logging.h"
#include "l10n/transfer_error_messages.h"

#include <algorithm>

namespace wendro::peer_transfer {

namespace {

bool sameFailure(const std::optional<TransferFailure> &a, const std::optional<TransferFailure> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Both sides are present or both absent by now, so testing a alone is enough before b is
    // dereferenced.
    return !a || (a->code == b->code && a->retryable == b->retryable && a->message == b->message);
}

QVariant optionalText(const std::optional<QString> &value)
{
    // An invalid QVariant reaches QML as undefined, so an unknown text stays distinct from a known
    // but empty one.
    return value ? QVariant(*value) : QVariant();
}

TransferFailureValue failureValueOf(const std::optional<TransferFailure> &failure)
{
    if (!failure)
        return {};
    // The leading true marks a failure as present, which tells it from the default value returned
    // when there is none.
    return TransferFailureValue{true, failure->code, failure->retryable, failure->message};
}

} // namespace

template<typename T>
void PeerTransferController::assign(T &field, T value, void (PeerTransferController::*changed)())
{
    // The field is written before either signal, so a handler already reads the new value. The
    // specific signal goes first and derivedStateChanged second, because the predicates are
    // computed from these fields and have no change detection of their own.
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT(this->*changed)();
    Q_EMIT derivedStateChanged();
}

namespace {
// Runs while _deps is initialised, before any part is built, so all parts that take the clock or
// the lifecycle source share the one filled in here.
PeerTransferController::Dependencies withDefaults(PeerTransferController::Dependencies deps)
{
    if (!deps.clock)
        deps.clock = std::make_shared<SteadyPeerTransferClock>();
    if (!deps.appLifecycle)
        deps.appLifecycle = std::make_shared<core::GuiApplicationLifecycleSource>();
    return deps;
}
} // namespace

// Members are initialised in the order of their declaration: _deps has to come first because the
// parts copy their collaborators from it. _progress is declared after _speed, so the lambda given
// to _speed may be called only once construction has passed that point.
PeerTransferController::PeerTransferController(Dependencies dependencies, QObject *parent)
    : QObject(parent), _deps(withDefaults(std::move(dependencies))), _clock(_deps.clock),
      _content({_deps.filePicker, _deps.sessionRepository, _deps.sharedFileCoordinator, _deps.clock}, *this),
      _presence({_deps.presenceRepository, _deps.presenceLifecycle, _deps.appLifecycle}, *this),
      _packing({_deps.folderArchiveRepository, _deps.sessionRepository, _deps.presenceRepository, _deps.clock}, _content,
               _presence, *this),
      _resumed(_deps.sessionRepository, *this), _speed(_deps.clock, [this] { return _progress.transferredBytes; })
{
    _quickText = std::make_unique<QuickTextComposer>(
        QuickTextComposer::Dependencies{_deps.presenceRepository, _deps.deviceGroupRepository}, _presence.peersModel());
    // The parts' signals are passed on as the controller's own. derivedStateChanged follows
    // because predicates read the parts too: canRetry() needs the selected source and
    // canUpdateDeviceAlias() the running rename.
    connect(&_content, &SendContentChoice::selectedSourceChanged, this, [this] {
        Q_EMIT selectedSourceChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_content, &SendContentChoice::preparationProgressChanged, this, [this] {
        Q_EMIT preparationProgressChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_content, &SendContentChoice::preparationMessageChanged, this, [this] {
        Q_EMIT preparationMessageChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_speed, &TransferSpeedSampling::bytesPerSecondChanged, this, [this] {
        Q_EMIT bytesPerSecondChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_resumed, &ResumedSendFollower::started, this, &PeerTransferController::resumedSendStarted);
    connect(&_presence, &DevicePresence::peersChanged, this, [this] {
        Q_EMIT peersChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_presence, &DevicePresence::discoveryFailureChanged, this, [this] {
        Q_EMIT discoveryFailureChanged();
        Q_EMIT derivedStateChanged();
    });
    connect(&_presence, &DevicePresence::updatingDeviceAliasChanged, this, [this] {
        Q_EMIT updatingDeviceAliasChanged();
        Q_EMIT derivedStateChanged();
    });
    // Snapshots are applied from construction on, before the start hook.
    _transferSubscription = _deps.sessionRepository->watch();
    // A QCoro task runs at once up to its first suspension, so the subscription must be assigned
    // before the loop that reads it is called.
    spawnDetached(listenToSnapshots(), "PeerTransferController.snapshots");
    _deps.presenceLifecycle->observeState(this, [this] {
        Q_EMIT presenceStateChanged();
        Q_EMIT derivedStateChanged();
    });
}

PeerTransferController::~PeerTransferController()
{
    // A task still suspended returns when it resumes; the parts end their own as they go.
    _scope.end();
    // The destructor cannot wait for coroutines as close() does. Ending both scopes makes a
    // resumed coroutine leave before it touches a member, and this one also stops close() itself
    // and the reports of finished requests.
    _lifetime.end();
    _closed = true;
    _transferSubscription.cancel();
    _presence.stopListening();
}

void PeerTransferController::spawnDetached(QCoro::Task<void> task, const char *context)
{
    _scope.spawn(std::move(task), QString::fromLatin1(context));
}

// ---- Observable values -------------------------------------------------------------------

void PeerTransferController::setFailure(std::optional<TransferFailure> value)
{
    // A repeated failure with the same code, flag and message is not announced again, so views see
    // two such failures in a row as one.
    if (sameFailure(_failure, value))
        return;
    _failure = std::move(value);
    Q_EMIT failureChanged();
    Q_EMIT derivedStateChanged();
}

void PeerTransferController::setStage(PeerTransferStage value) { assign(_stage, value, &PeerTransferController::stageChanged); }
void PeerTransferController::_showProgress(TransferProgress next)
{
    // Each field is announced alone, so handlers can briefly see new bytes beside an old total.
    // Going from 100 of 1000 to 3000 of 5000, progress() first reads 3000/1000, clamped to 1.0,
    // and then 0.6.
    assign(_progress.transferredBytes, next.transferredBytes, &PeerTransferController::transferredBytesChanged);
    assign(_progress.totalBytes, next.totalBytes, &PeerTransferController::totalBytesChanged);
    assign(_progress.expectedBlake3, std::move(next.expectedBlake3), &PeerTransferController::expectedBlake3Changed);
    assign(_progress.actualBlake3, std::move(next.actualBlake3), &PeerTransferController::actualBlake3Changed);
    assign(_progress.currentFile, std::move(next.currentFile), &PeerTransferController::currentFileChanged);
    assign(_progress.completedFiles, next.completedFiles, &PeerTransferController::completedFilesChanged);
    assign(_progress.totalFiles, next.totalFiles, &PeerTransferController::totalFilesChanged);
}

void PeerTransferController::_restartProgress(TransferProgress start)
{
    _showProgress(std::move(start));
    _speed.stop();
}
void PeerTransferController::_enterSendPhase(SendPhase next)
{
    if (_sendPhase == next)
        return;
    // Taken before the phase is overwritten, so that only entering or leaving preparing is
    // announced as such: preparing to offering emits preparingArchiveChanged, idle to offering
    // does not.
    const bool wasPreparing = _sendPhase == SendPhase::preparing;
    _sendPhase = next;
    if (wasPreparing != (next == SendPhase::preparing))
        Q_EMIT preparingArchiveChanged();
    Q_EMIT derivedStateChanged();
}

void PeerTransferController::_withdrawRetry()
{
    // Other phases are left alone, so this can be called for any active snapshot without
    // disturbing a send under way.
    if (_sendPhase == SendPhase::retryable)
        _enterSendPhase(SendPhase::idle);
}

// A session is ended by its terminal snapshot. If that snapshot came before the answer to the
// offer, entering session now would leave the phase waiting for an end that has already passed.
void PeerTransferController::_offerTaken()
{
    // Its snapshots may have arrived meanwhile, up to the end.
    _enterSendPhase(isTerminalStage(_stage) ? SendPhase::idle : SendPhase::session);
}

void PeerTransferController::_endSession()
{
    // A terminal snapshot that arrives while an offer is still unanswered does not move the phase;
    // the answer to the offer does.
    if (_sendPhase == SendPhase::session)
        _enterSendPhase(SendPhase::idle);
}

TransferFailureValue PeerTransferController::discoveryFailureValue() const { return failureValueOf(_presence.discoveryFailure()); }
TransferFailureValue PeerTransferController::failureValue() const { return failureValueOf(_failure); }
QString PeerTransferController::stageName() const { return peerTransferStageName(_stage); }
QVariant PeerTransferController::expectedBlake3Value() const { return optionalText(_progress.expectedBlake3); }
QVariant PeerTransferController::actualBlake3Value() const { return optionalText(_progress.actualBlake3); }
QVariant PeerTransferController::currentFileValue() const { return optionalText(_progress.currentFile); }
QVariant PeerTransferController::bytesPerSecondValue() const
{
    const std::optional<double> value = _speed.bytesPerSecond();
    // The test is on the optional and not on the number, so a measured speed of 0.0 is shown as a
    // number and not as unknown.
    return value ? QVariant(*value) : QVariant();
}
QVariant PeerTransferController::preparationProgressValue() const
{
    const std::optional<double> value = _content.preparationProgress();
    return value ? QVariant(*value) : QVariant();
}

SendSourceValue PeerTransferController::selectedSourceValue() const { return _content.selectedSourceValue(); }

// ---- Derived predicates ------------------------------------------------------------------

bool PeerTransferController::isTransferActive() const
{
    // Either half is enough: the phase covers a send that the engine has not reported yet, the
    // stage covers an incoming transfer, which has no send phase. A retryable send counts as at
    // rest.
    return (_sendPhase != SendPhase::idle && _sendPhase != SendPhase::retryable) || isActiveStage(_stage);
}

bool PeerTransferController::isReceivingActive() const
{
    // preparing is not among these phases, because packing has not reached the engine: an active
    // stage reported meanwhile is taken for a receive.
    const bool sendShown =
        _sendPhase == SendPhase::offering || _sendPhase == SendPhase::resumedOffering || _sendPhase == SendPhase::session;
    return !sendShown && isActiveStage(_stage);
}

bool PeerTransferController::canRetry() const
{
    // The phase is checked as well as the failure's own flag, since a receive or the receive
    // switch can also leave a retryable failure that has no send behind it to repeat.
    return _sendPhase == SendPhase::retryable && _failure && _failure->retryable && _content.selectedSource() && _lastTarget;
}

bool PeerTransferController::canUpdateDeviceAlias() const
{
    return !_closed && !_presence.updatingDeviceAlias() && !isTransferActive();
}

QString PeerTransferController::deviceAliasError(const QString &name) const
{
    return DeviceAliasRules::validationError(name).value_or(QString());
}

bool PeerTransferController::receiveEnabled() const { return _deps.presenceLifecycle->receiveEnabled(); }
bool PeerTransferController::presenceActive() const { return _deps.presenceLifecycle->active(); }
QString PeerTransferController::deviceName() const { return _deps.presenceLifecycle->deviceName(); }
bool PeerTransferController::aliasIsCustom() const { return _deps.presenceLifecycle->aliasIsCustom(); }

bool PeerTransferController::receiveSupported() const
{
    return _deps.presenceLifecycle->receiveSupported();
}

bool PeerTransferController::isIntegrityVerified() const
{
    const std::optional<QString> &expected = _progress.expectedBlake3;
    // A missing actual digest compares unequal to a present expected one, and an empty expected
    // digest is refused, so two empty texts do not count as a match. The comparison is exact,
    // letter case included.
    return expected && !expected->isEmpty() && expected == _progress.actualBlake3;
}

double PeerTransferController::progress() const
{
    // Avoids dividing by zero while the total is unknown. A transfer of zero bytes therefore reads
    // 0.0 even once it has completed.
    if (_progress.totalBytes <= 0)
        return 0.0;
    return std::clamp(static_cast<double>(_progress.transferredBytes) / static_cast<double>(_progress.totalBytes), 0.0, 1.0);
}

// ---- Start-up -----------------------------------------------------------------------------

void PeerTransferController::onStart()
{
    if (_started)
        return;
    // Set before anything is started, so a repeated call does nothing; close() reads it to decide
    // whether there is browsing to stop.
    _started = true;
    _presence.start();
    _content.watchSharedFiles();
    spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
    _quickText->start();
    spawnDetached(_presence.startBrowsing(), "PeerTransferController.startBrowsing");
}

QCoro::Task<void> PeerTransferController::onClose()
{
    co_await close();
}

QCoro::Task<void> PeerTransferController::listenToSnapshots()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        // No await in the loop's condition: this compiler destroys its temporaries twice.
        for (;;) {
            const std::optional<TransferSnapshot> snapshot = co_await _transferSubscription.next();
            // Both values tested are locals of the coroutine frame, so the check is valid even if
            // the controller was destroyed during the wait. An empty snapshot means that the
            // stream has ended.
            if (!snapshot || !alive)
                co_return;
            _applySnapshot(*snapshot);
        }
    } catch (...) {
        // An error raised after the scope ended belongs to the shutdown and is dropped. Otherwise
        // it is logged and the loop ends, after which no further snapshots are applied.
        if (!alive)
            co_return;
        qCWarning(lcPeerTransfer).noquote()
            << QStringLiteral("[Transfer:App] snapshot stream failed error=%1").arg(core::describeException(std::current_exception()));
    }
}

// ---- Close ------------------------------------------------------------------------------

QCoro::Task<void> PeerTransferController::close()
{
    // A second caller returns at once and does not wait for the first close to finish.
    if (_closed)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    // Held in the coroutine frame so that the repository outlives the release awaited near the
    // end, even if the controller goes away during that wait.
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    // Set before the first suspension: from here _applySnapshot() ignores snapshots, and
    // coroutines that resume while close() waits can see that the controller is closing.
    _closed = true;
    _content.close();
    std::optional<channel::OneShotEvent> runningSend = _sendDone;
    Q_EMIT derivedStateChanged();

    // Remembered now because the phase is set to idle just below, while the branch that withdraws
    // the offer runs later.
    const bool wasOffering = _sendPhase == SendPhase::offering;
    // A session or a resumed offer is left to end by itself.
    if (_sendPhase != SendPhase::session && _sendPhase != SendPhase::resumedOffering)
        _enterSendPhase(SendPhase::idle);
    _quickText->close();
    _speed.stop();

    // Must be read before invalidate(), which retires the ticket that the running send or cancel
    // still holds.
    _ticketAtClose = _sendOperation.current();
    _sendOperation.invalidate();
    // The serial identifies the present selection, so that after the waits below only this one is
    // released and not another that took its place.
    const quint64 rememberedSerial = _content.selectionSerial();
    const bool hadSelection = _content.selectedSource().has_value();

    if (wasOffering) {
        try {
            // The offer is withdrawn before the send is awaited, because that send may be waiting
            // for the other device's answer. A PlatformException here does not stop the close: the
            // send is awaited and given up all the same.
            co_await _deps.presenceRepository->cancelOutgoingOffer();
        } catch (const core::PlatformException &) {
        }
        if (!alive)
            co_return;
        if (_sendDone) {
            // The event is copied because _sendDone is a member that may be changed while this
            // coroutine is suspended.
            channel::OneShotEvent running = *_sendDone;
            co_await running;
            if (!alive)
                co_return;
        }
        // Done only after the send has ended, so that the send's own last steps cannot run after
        // the row is marked cancelled and its resumable task abandoned.
        if (_deps.historyTracker)
            _deps.historyTracker->finishFailure(_historyId, QStringLiteral("cancelled"));
        co_await abandonResumable();
        if (!alive)
            co_return;
        _historyId.reset();
    } else if (runningSend) {
        channel::OneShotEvent running = *runningSend;
        co_await running;
        if (!alive)
            co_return;
    }
    // A cancel under way ends before the selection is looked at: it may release it itself.
    std::vector<channel::OneShotEvent> cancels;
    // The events are copied out first: the map may change while one of them is awaited, which
    // could invalidate an iterator held across the suspension.
    for (auto it = _runningCancels.begin(); it != _runningCancels.end(); ++it)
        cancels.push_back(it->second);
    for (std::size_t i = 0; i < cancels.size(); ++i) {
        channel::OneShotEvent ended = cancels[i];
        co_await ended;
        if (!alive)
            co_return;
    }

    std::optional<TransferFile> toRelease;
    // The selection is cleared before its release is awaited, so no other step finds a source here
    // that is already being given back.
    if (hadSelection && _content.isSameSelection(rememberedSerial)) {
        toRelease = _content.selectedSource();
        _content.setSelectedSource(std::nullopt);
    }

    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] cancelling the nearby-device subscription");
    _presence.stopListening();
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] nearby-device subscription cancelled");
    // The snapshot loop is one of the tasks that closeTasks() waits for, so its stream has to end
    // before that wait begins.
    _transferSubscription.cancel();

    if (toRelease) {
        try {
            co_await sessions->releaseSource(*toRelease);
        } catch (const core::PlatformException &) {
        }
        if (!alive)
            co_return;
    }

    // An error from stopping the browsing is kept and rethrown only after closeTasks(), so that
    // the tasks are still waited for when the stop fails.
    std::exception_ptr failure;
    if (_started) {
        try {
            co_await _presence.stopBrowsing();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
    }
    // Every task started here has seen the close by now or sees it at its next step.
    co_await closeTasks();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> PeerTransferController::closeTasks()
{
    // The controller's own tasks end first: they may be running operations of its parts.
    const core::TaskScope::Token living = _lifetime.token();
    // Closing _scope ends the tokens it gave out, so the check after this wait has to use the
    // token of _lifetime, which only the destructor ends.
    co_await _scope.close();
    if (!living)
        co_return;
    // Started together, awaited in turn: none of them needs this controller once started.
    QCoro::Task<void> content = _content.closeTasks();
    QCoro::Task<void> presence = _presence.closeTasks();
    QCoro::Task<void> packing = _packing.closeTasks();
    QCoro::Task<void> resumed = _resumed.closeTasks();
    QCoro::Task<void> quickText = _quickText->closeTasks();
    co_await std::move(content);
    co_await std::move(presence);
    co_await std::move(packing);
    co_await std::move(resumed);
    co_await std::move(quickText);
}

// ---- Progress and results ---------------------------------------------------------------

void PeerTransferController::_applySnapshot(const TransferSnapshot &snapshot)
{
    if (_closed)
        return;
    const bool terminal = isTerminalStage(snapshot.stage);
    // The flag is used up by the next snapshot, whatever it is. After an offer that already ended,
    // a failed snapshot is dropped here; a transferring one clears the flag and is applied, so a
    // later end is not lost.
    if (std::exchange(_offerEndSnapshotDue, false) && terminal)
        return;
    // Whose transfer this is, before its end lets the send go.
    const bool sending = _sendPhase == SendPhase::offering || _sendPhase == SendPhase::resumedOffering
        || _sendPhase == SendPhase::session;
    // Has to come before the integrity check below, which compares the digests stored in _progress
    // and not those in the snapshot.
    _showProgress(_progress.after(snapshot));

    if (terminal) {
        _speed.forgetResumedPrefix();
        _endSession();
        _historyId.reset();
        // The resumable task stays known only after a failure that says it can be retried.
        // Completion, cancellation, and a failure that is final or carries no details all forget
        // it.
        const bool keepTask =
            snapshot.stage == PeerTransferStage::failed && snapshot.failure && snapshot.failure->retryable;
        if (!keepTask)
            _resumableTransferId.reset();
    }

    // Completion is accepted only with matching digests. A completed snapshot with an expected
    // digest but no actual one is shown as failed with blake3_mismatch, and the completed stage is
    // never set.
    if (snapshot.stage == PeerTransferStage::completed && !isIntegrityVerified()) {
        _fail(QStringLiteral("blake3_mismatch"));
    } else {
        // A transfer that becomes active while a failed send is still offered for retry, such as
        // an incoming one, takes that offer away.
        if (isActiveStage(snapshot.stage))
            _withdrawRetry();
        // The owner is stored before the stage, so handlers of the new stage read the right one.
        // It needs its own signal because setStage() stays silent when the stage is unchanged, as
        // when a receive and then a send both report connecting.
        if (std::exchange(_stageIsOwnSend, sending) != sending)
            Q_EMIT stageChanged();
        setStage(snapshot.stage);
        if (snapshot.stage == PeerTransferStage::transferring) {
            // Reached for every transferring snapshot and not just the first, so starting has to
            // be harmless while sampling already runs.
            _speed.start();
            // The first bytes a resumed transfer reports are those held from before.
            _speed.takeResumedPrefix();
        } else {
            _speed.stop();
        }
        // This device's own cancel is no failure to show: the stage tells it.
        const bool ownCancel = snapshot.stage == PeerTransferStage::cancelled && snapshot.failure
            && snapshot.failure->code == QStringLiteral("cancelled");
        std::optional<TransferFailure> shown;
        if (snapshot.failure && !ownCancel) {
            shown = l10n::localizedTransferFailure(*snapshot.failure);
            // The sender reads what the receiving side's failure means to it.
            if (sending)
                shown->message = l10n::outgoingTransferErrorMessage(shown->code);
        }
        // With nothing to show this clears the failure on display, so an error from an earlier
        // transfer disappears with the next snapshot that carries none.
        setFailure(std::move(shown));
        if (!terminal)
            return;
    }
    // Reached only after a terminal snapshot, including one turned into a digest mismatch. The
    // content is then no longer held by that transfer, so files shared meanwhile can be claimed.
    spawnDetached(_content.claimSharedFiles(), "PeerTransferController.claimSharedFiles");
}

void PeerTransferController::_fail(const QString &code, const std::optional<QString> &message, bool retryable)
{
    // The raw message goes to the log only; the user reads the localized text for the code. The
    // failure is set before the stage, so a handler of the failed stage already finds its reason.
    // The send phase is left to the caller.
    _speed.stop();
    if (message && !message->isEmpty())
        qCWarning(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] failed code=%1 message=%2").arg(code, *message);
    setFailure(TransferFailure{code, retryable, l10n::transferErrorMessage(code)});
    setStage(PeerTransferStage::failed);
}

// ---- What the content choice asks of the transfer ------------------------------------------

bool PeerTransferController::isContentInUse() const
{
    // preparing counts here because the folder being packed is the selection. resumedOffering does
    // not count by itself, but an active stage during it still gives true.
    const bool sendHoldsContent = _sendPhase == SendPhase::preparing || _sendPhase == SendPhase::offering
        || _sendPhase == SendPhase::session;
    return sendHoldsContent || isActiveStage(_stage);
}

void PeerTransferController::forgetLastSend()
{
    // Failure, phase and target are dropped together, since canRetry() needs all of them and a
    // leftover target would belong to content that is no longer chosen.
    setFailure(std::nullopt);
    _withdrawRetry();
    _lastTarget.reset();
}

void PeerTransferController::showChoiceStage(PeerTransferStage stage) { setStage(stage); }

void PeerTransferController::contentAdopted(const TransferFile &content)
{
    _restartProgress(TransferProgress::start(content));
    setStage(PeerTransferStage::ready);
}

void PeerTransferController::contentRemoved()
{
    _restartProgress(TransferProgress());
    forgetLastSend();
    setStage(PeerTransferStage::idle);
}

void PeerTransferController::contentFailed(const QString &code, const QString &message, const channel::ChannelMap &details)
{
    _fail(code, message);
    // A refusal of the pick that names its item says which one and why.
    const QString item = details.value(QStringLiteral("item")).isString() ? details.value(QStringLiteral("item")).toString() : QString();
    // _fail() has already shown the general text for the code; this replaces it when a named item
    // is given. A missing or non-text item keeps the general text, and a missing reason is passed
    // on as an empty one.
    if (!item.isEmpty() && _failure) {
        const QString reason = details.value(QStringLiteral("reason")).isString() ? details.value(QStringLiteral("reason")).toString() : QString();
        setFailure(TransferFailure{code, _failure->retryable, l10n::transferErrorItemMessage(l10n::appL10n(), code, item, reason)});
    }
}

void PeerTransferController::receiveSwitchFailed(const QString &code, const QString &message, bool retryable)
{
    _fail(code, message, retryable);
}

// ---- What packing a folder asks of the send ---------------------------------------------

void PeerTransferController::packingStarted()
{
    // The phase changes first, so a handler of the selecting stage already sees preparingArchive
    // as true.
    _enterSendPhase(SendPhase::preparing);
    setStage(PeerTransferStage::selecting);
}

void PeerTransferController::archiveSelected(const TransferFile &archive)
{
    // The digests are taken from the current progress before it is replaced. The file total
    // becomes 1 because the archive is sent as one file: a folder of 40 files is counted as 1 from
    // here on.
    _restartProgress(TransferProgress::start(archive.sizeBytes, 1).withDigestsOf(_progress));
}

// ---- What a resumed send asks of the transfer ---------------------------------------------

void PeerTransferController::showResumedSend(const ResumableTransferTask &task)
{
    _enterSendPhase(SendPhase::resumedOffering);
    // A flag left from an earlier offer would make _applySnapshot() drop a terminal snapshot of
    // this send, and its outcome would not be shown.
    _offerEndSnapshotDue = false;
    _lastTarget.reset();
    _restartProgress(TransferProgress::start(task.sizeBytes, task.isFolder ? task.fileCount : 1));
    setFailure(std::nullopt);
    // Set after _restartProgress(), which stops the sampling. If 600 of 1000 bytes were held from
    // before, the first report of 600 must not be measured as speed.
    _speed.expectResumedPrefix();
    setStage(PeerTransferStage::connecting);
}

void PeerTransferController::resumedOfferTaken() { _offerTaken(); }

void PeerTransferController::resumedSendEnded(const QString &code)
{
    _speed.forgetResumedPrefix();
    // Goes to idle and not to retryable, so canRetry() stays false whatever the code of the
    // failure is.
    _enterSendPhase(SendPhase::idle);
    _fail(code);
}

// ---- The views' entry points ------------------------------------------------------------

namespace {
// The context a view's request is logged under when it fails.
QString requestContext(const QString &what)
{
    return QStringLiteral("[Transfer:App] ") + what;
}
} // namespace

// A failure that a view's request lets through is logged, never left to the event loop.
void PeerTransferController::runRequest(QCoro::Task<void> task, const QString &what)
{
    _scope.spawn(std::move(task), requestContext(what), core::DetachedFailure::warning, lcPeerTransfer());
}

void PeerTransferController::requestPickFile() { runRequest(pickFile(), QStringLiteral("pickFile")); }
void PeerTransferController::requestPickFolder()
{
    runRequest(pickFolder(), QStringLiteral("pickFolder"));
}
void PeerTransferController::requestPickMedia() { runRequest(pickMedia(), QStringLiteral("pickMedia")); }
void PeerTransferController::requestClearSelectedSource()
{
    runRequest(clearSelectedSource(), QStringLiteral("clearSelectedSource"));
}
int PeerTransferController::startRequest(QCoro::Task<void> task, QString what)
{
    // Counted up before use, so the first request is number 1.
    const int request = ++_lastRequest;
    // The lambda captures nothing and takes its values as parameters: those are moved into the
    // coroutine frame, while captures would die with the temporary lambda as soon as this
    // statement ends.
    spawnDetached(
        [](PeerTransferController *self, core::TaskScope::Token living, QCoro::Task<void> task, QString what,
           int request) -> QCoro::Task<void> {
            const QString context = requestContext(what);
            co_await core::logFailure(std::move(task), context, lcPeerTransfer());
            // Reported after close too, but not once the controller is gone. Queued, so that a
            // caller always holds the number before its end is reported; a call queued for a
            // controller destroyed meanwhile is dropped with it.
            if (living)
                QMetaObject::invokeMethod(self, [self, request] { Q_EMIT self->requestFinished(request); },
                                          Qt::QueuedConnection);
        }(this, _lifetime.token(), std::move(task), what, request),
        "request");
    return request;
}

namespace {
// Lets an ignored request go through startRequest() like any other, so its caller still gets a
// number and a requestFinished for it.
QCoro::Task<void> nothing() { co_return; }
} // namespace

int PeerTransferController::requestSendTo(const QString &deviceId)
{
    // sendTo() takes its own copy of the device, and the loop is left as soon as it is started, so
    // a list that changes while the send begins is not iterated further.
    for (const NearbyPeer &peer : peers()) {
        if (peer.deviceId == deviceId)
            return startRequest(sendTo(peer), QStringLiteral("sendTo"));
    }
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] send refused: device not listed");
    return startRequest(nothing(), QStringLiteral("sendTo"));
}

QVariant PeerTransferController::tappedPeer(const QString &deviceId) const
{
    for (const NearbyPeer &peer : peers()) {
        // The variant holds a copy, so later changes to the list do not alter the device that the
        // dialog keeps.
        if (peer.deviceId == deviceId)
            return QVariant::fromValue(peer);
    }
    return {};
}
int PeerTransferController::requestSendToTapped(const QVariant &peer)
{
    // Only a variant that holds exactly a NearbyPeer is accepted. The undefined value that
    // tappedPeer() gives for an unlisted device fails this test and ends as an empty request.
    if (peer.metaType() == QMetaType::fromType<NearbyPeer>())
        return startRequest(sendTo(peer.value<NearbyPeer>()), QStringLiteral("sendTo"));
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] send refused: no tapped device");
    return startRequest(nothing(), QStringLiteral("sendTo"));
}
int PeerTransferController::requestCancel() { return startRequest(cancel(), QStringLiteral("cancel")); }
int PeerTransferController::requestRetry() { return startRequest(retry(), QStringLiteral("retry")); }
void PeerTransferController::requestSetReceiveEnabled(bool enabled)
{
    runRequest(setReceiveEnabled(enabled), QStringLiteral("setReceiveEnabled"));
}
void PeerTransferController::requestUpdateDeviceAlias(const QString &name)
{
    runRequest(updateDeviceAlias(name), QStringLiteral("updateDeviceAlias"));
}

} // namespace wendro::peer_transfer
