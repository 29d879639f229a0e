/*
 * Drives one link at a time, from picking a source through preparing and serving it to releasing
 * it again. Page actions run as detached coroutines that change the shared state and emit
 * changed(); server snapshots arrive beside them and can move the stage too. Each operation takes
 * a scope token and its own copies of the services before waiting, and tests the token afterwards
 * before touching members. A start also carries a ticket, which a cancel or a close makes stale.
 * Closing records open downloads, disposes the server, releases the source, finishes the history
 * and then waits for the remaining operations, in that order.
 */
#include "modules/lan_share/controllers/lan_share_controller.h"

#include "core/errors.h"
#include "infrastructure/network_interfaces/network_interface_loader.h"
#include "modules/lan_share/domain/lan_share_messages.h"
#include "modules/lan_share/services/lan_share_log.h"

#include <QUrl>

// Calls that take objects by value are made in a statement of their own and their task awaited
// after: g++ 12 destroys such arguments twice when the call sits inside a co_await expression.

namespace wendro::lan_share {

using peer_transfer::TransferFile;
using peer_transfer::TransferSourceKind;

namespace {

// Disposes an archive that no link serves any more, needing nothing of the controller (which
// may be gone by then); a failure is only logged.
QCoro::Task<void> disposeUnserved(std::shared_ptr<LanShareSourceRepository> sources, PreparedLanShareSource prepared)
{
    try {
        QCoro::Task<void> disposing = sources->disposePrepared(prepared, false);
        co_await std::move(disposing);
    } catch (...) {
        qCWarning(lcLanShare).noquote() << "[LanShare] archive disposal failed error=" << core::describeException(std::current_exception());
    }
}

// What releases a file that a pick gave after nobody took the answer any more. The relay keeps
// this function, and with it the repository, until the release has ended.
std::function<QCoro::Task<void>(TransferFile)> releasePickedLate(std::shared_ptr<LanShareSourceRepository> sources)
{
    return [sources](TransferFile late) { return sources->releaseSourceToken(std::move(late)); };
}

} // namespace

// The page reads these words through the stage property, so changing one changes what QML sees.
// The switch has no default, which lets a compiler point out an enumerator added without a word
// here.
QString lanShareStageName(LanShareStage stage)
{
    switch (stage) {
    case LanShareStage::idle: return QStringLiteral("idle");
    case LanShareStage::preparing: return QStringLiteral("preparing");
    case LanShareStage::active: return QStringLiteral("active");
    case LanShareStage::stopped: return QStringLiteral("stopped");
    case LanShareStage::expired: return QStringLiteral("expired");
    case LanShareStage::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumeration; the page then gets a null string.
    return QString();
}

// The history repository goes straight to _downloadHistory and is not kept here. That member is
// built from _options, not from the parameter, which has been moved from by then; this relies on
// _options being declared before _downloadHistory in the class.
LanShareController::LanShareController(std::shared_ptr<peer_transfer::NativeFilePicker> picker,
                                       std::shared_ptr<history::TransferHistoryRepository> history,
                                       std::shared_ptr<LanNetworkAddressRepository> addresses,
                                       std::shared_ptr<LanShareServer> server, std::shared_ptr<LanShareSourceRepository> sources,
                                       Options options, QObject *parent)
    : QObject(parent), _picker(std::move(picker)), _addresses(std::move(addresses)), _server(std::move(server)),
      _sources(std::move(sources)), _options(std::move(options)),
      _downloadHistory(std::move(history), _options.messages, _options.now)
{
    // Filled in here so that the later start and stop calls can use the timer without a null
    // check.
    if (!_options.countdown)
        _options.countdown = std::make_shared<QtLanShareCountdownTimer>();
}

LanShareController::~LanShareController()
{
    // Qt would drop the connection by itself only in the QObject base destructor, which runs after
    // the members are gone. A snapshot sent in between would reach destroyed state.
    QObject::disconnect(_snapshotConnection);
    // The timer is shared and may outlive the controller, while its callback holds a plain pointer
    // to it.
    _options.countdown->stop();
    // Ended before the waiting pick is answered: a pick resumed by that answer must already find
    // its token false, or it would go on using a controller that is being destroyed.
    _scope.end();
    // A pick still waiting ends (its token tells it the controller is gone), and what its dialog
    // gives later is released by the relay.
    core::answerClosed(_pendingPick);
}

void LanShareController::onStart()
{
    _snapshotConnection = QObject::connect(_server.get(), &LanShareServer::snapshots, this,
                                           [this](const LanShareServerSnapshot &snapshot) { applyServerSnapshot(snapshot); });
    startDetached(refreshNetworkAddresses(), QStringLiteral("refresh addresses"));
}

QCoro::Task<void> LanShareController::onClose()
{
    return close();
}

// The gate for refreshing addresses, changing the selection and starting a link; stopping has its
// own checks because it must work while a link is active. _starting is tested besides the stage
// since a server snapshot can move the stage away from preparing while startShare still waits.
// After stopped, expired or failed, the controls come back once the flags are clear.
bool LanShareController::controlsEnabled() const
{
    return !_closed && _stage != LanShareStage::active && _stage != LanShareStage::preparing && !_starting && !_isStopping &&
           !_isReleasing && !_isPicking;
}

QString LanShareController::shareHost() const
{
    if (const std::optional<LanNetworkAddress> network = selectedNetwork())
        return network->address;
    return _session ? QUrl(_session->url).host() : QString();
}

// The choice is stored as address text and looked up again on each call, so an address that is no
// longer in the list counts as no choice. The caller gets a copy, which a later refresh cannot
// change.
std::optional<LanNetworkAddress> LanShareController::selectedNetwork() const
{
    if (!_selectedAddress)
        return std::nullopt;
    for (const LanNetworkAddress &entry : _networkAddresses) {
        if (entry.address == *_selectedAddress)
            return entry;
    }
    return std::nullopt;
}

// Does not emit changed(); the caller does so after its other changes, so that the page sees them
// together.
void LanShareController::setMessage(std::optional<QString> message)
{
    _message = std::move(message);
}

// lanShareErrorMessage picks a member function of the texts for the exception, and it is called
// here on the texts in use now. The outer parentheses are needed because a call binds tighter than
// the member pointer operator.
QString LanShareController::errorText(std::exception_ptr error) const
{
    return (_options.messages().*lanShareErrorMessage(error))();
}

// ---- Addresses -------------------------------------------------------------------------------

void LanShareController::selectAddress(const QString &address)
{
    // An address that is not in the list is ignored without a message, so a choice made here names
    // a listed entry.
    if (!controlsEnabled() || address.isEmpty())
        return;
    for (const LanNetworkAddress &entry : _networkAddresses) {
        if (entry.address == address) {
            _selectedAddress = address;
            notify();
            return;
        }
    }
}

void LanShareController::startDetached(QCoro::Task<void> task, const QString &operation)
{
    // The task belongs to _scope, so the wait at the end of closeBody covers it.
    _scope.spawn(std::move(task), QStringLiteral("[LanShare] ") + operation, core::DetachedFailure::warning, lcLanShare());
}

QCoro::Task<void> LanShareController::refreshNetworkAddresses()
{
    if (!controlsEnabled() || _isLoadingAddresses)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    // The local copy keeps the repository alive through the wait even if the controller is
    // destroyed meanwhile.
    const std::shared_ptr<LanNetworkAddressRepository> addresses = _addresses;
    _isLoadingAddresses = true;
    setMessage(std::nullopt);
    notify();
    std::exception_ptr failure;
    try {
        QList<LanNetworkAddress> list = co_await addresses->load();
        if (!alive)
            co_return;
        if (!_closed) {
            _networkAddresses = list;
            if (list.isEmpty()) {
                _selectedAddress.reset();
                setMessage(_options.messages().lanShareNoAddress());
            } else if (!_selectedAddress || !selectedNetwork()) {
                // A choice that is still listed stays; otherwise the first entry is taken. With B
                // chosen, a new list of B and D keeps B, while a list of A and C selects A.
                _selectedAddress = list.first().address;
            }
        }
    } catch (const network::InterfaceListingSocketError &) {
        if (!alive)
            co_return;
        if (!_closed)
            setMessage(_options.messages().lanShareReadInterfacesFailed());
    } catch (const core::SocketError &) {
        if (!alive)
            co_return;
        if (!_closed)
            setMessage(_options.messages().lanShareReadInterfacesFailed());
    } catch (...) {
        if (!alive)
            co_return;
        // Held back until the loading flag is cleared below. Rethrown from here, it would leave
        // the page loading and refuse further refreshes and starts.
        failure = std::current_exception();
    }
    if (!_closed) {
        _isLoadingAddresses = false;
        notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Picking -----------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::pickFile()
{
    auto picker = _picker;
    // The lambda owns a reference to the picker, so the picker does not depend on the controller
    // staying alive. The text for an unusable pick is fetched now, in the language in use before
    // the dialog opens.
    return pickSource([picker] { return picker->pickSingleFile(); }, _options.messages().lanShareInvalidFile());
}

QCoro::Task<void> LanShareController::pickMedia()
{
    auto picker = _picker;
    return pickSource([picker] { return picker->pickMediaFile(); }, _options.messages().lanShareInvalidFile());
}

QCoro::Task<void> LanShareController::pickFolder()
{
    auto picker = _picker;
    // The limit passed is 2^63-1, the largest signed 64-bit value, so the controller sets no
    // practical bound of its own on a folder.
    return pickSource([picker] { return picker->pickFolder(kFolderByteLimit); }, _options.messages().lanShareInvalidFolder());
}

QCoro::Task<void> LanShareController::pickSource(std::function<QCoro::Task<std::optional<TransferFile>>()> picker,
                                                 QString invalidText)
{
    if (_closed || !controlsEnabled())
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareSourceRepository> sources = _sources;
    // Turns controlsEnabled off, so neither a second dialog nor a start can begin until this pick
    // has ended.
    _isPicking = true;
    setMessage(std::nullopt);
    notify();
    // A picker's dialog may stay open through the shutdown, so the wait for it is not this
    // controller's: close() answers the pick as closed, and the relay releases what is picked
    // after that.
    channel::OneShot<LanSharePickAnswer> answer;
    // The member copy is what close and the destructor answer to end the wait below.
    _pendingPick = answer;
    _dialogRelays.spawn(core::relayDialog<TransferFile>(picker(), answer, releasePickedLate(sources)), QStringLiteral("[LanShare] pick relay"),
                        core::DetachedFailure::warning, lcLanShare());
    try {
        const LanSharePickAnswer got = co_await answer;
        if (!alive || got.closed)
            co_return;
        // The pick has been answered; a later close must not find it still pending.
        _pendingPick.reset();
        // Rethrown into the handlers below, so a failure of the dialog and one of the release are
        // sorted alike: a format error gives the caller's text, anything else the general error
        // text.
        if (got.error)
            std::rethrow_exception(got.error);
        // An empty value means the user cancelled; the earlier selection and the stage then stay
        // as they were.
        const std::optional<TransferFile> picked = got.value;
        if (picked) {
            std::optional<TransferFile> previous = _selectedSource;
            _selectedSource = picked;
            // A new pick also takes the page out of stopped, expired or failed.
            _stage = LanShareStage::idle;
            notify();
            // The new selection is shown before the old one is released. Picking a source with the
            // same token again must not release it, because the new selection still depends on
            // that token; with token A replaced by B, only A is released.
            if (previous && previous->sourceToken != picked->sourceToken) {
                QCoro::Task<void> releasing = sources->releaseSourceToken(*previous);
                co_await std::move(releasing);
            }
        }
    } catch (const core::FormatException &) {
        if (alive && !_closed)
            setMessage(invalidText);
    } catch (...) {
        if (alive && !_closed)
            setMessage(errorText(std::current_exception()));
    }
    if (!alive)
        co_return;
    if (!_closed) {
        _isPicking = false;
        notify();
    }
}

QCoro::Task<void> LanShareController::clearSelectedSource()
{
    if (!controlsEnabled())
        co_return;
    std::optional<TransferFile> previous = std::move(_selectedSource);
    // Moving out of an optional leaves it engaged with a moved-from value, so it has to be reset
    // for the page to see no selection.
    _selectedSource.reset();
    notify();
    if (!previous)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareSourceRepository> sources = _sources;
    try {
        QCoro::Task<void> releasing = sources->releaseSourceToken(*previous);
        co_await std::move(releasing);
    } catch (...) {
        // The selection stays cleared when the release fails; only the message tells of it.
        if (alive && !_closed) {
            setMessage(_options.messages().lanShareReleaseFailed());
            notify();
        }
    }
}

// ---- Starting ----------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::startShare()
{
    // A listing under way may still replace the chosen address, so a start waits for it to end by
    // being refused.
    if (!controlsEnabled() || _isLoadingAddresses)
        co_return;
    // A returned address also means that a source is selected, which the dereference of
    // _selectedSource below relies on.
    const std::optional<LanNetworkAddress> network = _shareChoice();
    if (!network)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    // Held by this operation: what it waits on must outlive the controller.
    ShareRun run{alive, _sources, _server, _generation.next(), *_selectedSource, *network, {}, false, {}};
    // The order of the tests matters: alive comes first, so the captured pointer is not followed
    // once the controller is gone. After that a close, a cancel or a newer ticket makes this start
    // no longer current.
    run.current = [this, alive, ticket = run.ticket] { return alive && !_closed && _generation.isCurrent(ticket); };
    _showSharePreparing(run.source);

    std::exception_ptr failure;
    try {
        co_await _prepareAndServe(run);
    } catch (const LanSharePreparationCancelled &) {
        if (alive && run.current())
            _resetShareToIdle();
    } catch (...) {
        // Kept for after the handler, because C++ does not allow co_await inside a catch block and
        // both ways of clearing up have to wait.
        failure = std::current_exception();
    }
    if (!alive) {
        // The controller closed or went away at one of the waits: what was made for this link is
        // given up without touching it.
        QCoro::Task<void> givingUp = giveUpShare(run.sources, run.server, run.made, run.served);
        co_await std::move(givingUp);
        co_return;
    }
    if (failure) {
        // False means that the controller went away during the disposal, so not even the flags
        // below may be touched.
        const bool shown = co_await _endFailedShare(run, failure);
        if (!shown)
            co_return;
    }
    _starting = false;
    // Settles a cancelled start. cancelPreparation leaves the stage at preparing and makes the
    // ticket stale, so the handler above skips its reset, and a preparation that finished anyway
    // is disposed without changing the stage. Both cases end here and go back to idle.
    if (!_closed && _stage == LanShareStage::preparing && !_generation.isCurrent(run.ticket))
        _resetShareToIdle();
    notify();
}

// The source is checked before the address, so with both missing the page asks for the source
// first.
std::optional<LanNetworkAddress> LanShareController::_shareChoice()
{
    const l10n::AppLocalizations &texts = _options.messages();
    if (!_selectedSource) {
        setMessage(texts.lanShareSelectSourceFirst());
        notify();
        return std::nullopt;
    }
    const std::optional<LanNetworkAddress> network = selectedNetwork();
    if (!network) {
        setMessage(texts.lanShareSelectAddress());
        notify();
    }
    return network;
}

// Clears the previous link's session, downloads and remaining time before the first wait, so
// nothing of the old link is shown beside the new preparation.
void LanShareController::_showSharePreparing(const TransferFile &source)
{
    const l10n::AppLocalizations &texts = _options.messages();
    _starting = true;
    _stage = LanShareStage::preparing;
    _preparationProgress = 0.0;
    _preparationMessage = source.kind == TransferSourceKind::folder ? texts.lanSharePreparingFolder() : texts.lanSharePrepReadingFile();
    setMessage(std::nullopt);
    _session.reset();
    _downloads.clear();
    _remaining = std::chrono::seconds(0);
    notify();
}

// Leaves _starting and the message alone and does not emit changed(); startShare does the rest
// when it ends.
void LanShareController::_resetShareToIdle()
{
    _stage = LanShareStage::idle;
    _preparationMessage.clear();
    _preparationProgress = 0.0;
}

QCoro::Task<void> LanShareController::_prepareAndServe(ShareRun &run)
{
    const core::TaskScope::Token alive = _scope.token();
    // Asked by the repository while it prepares. The token is tested first here too, as the
    // controller may be gone when the question comes.
    LanShareSourceRepository::CancelCheck isCancelled = [alive, this, ticket = run.ticket] {
        return !alive || _closed || !_generation.isCurrent(ticket);
    };
    // Reports from a start that is no longer current are dropped, so a late one cannot overwrite
    // the text shown while cancelling.
    LanShareSourceRepository::Progress onProgress = [current = run.current, this](double fraction, const QString &text) {
        if (!current())
            return;
        // Keeps the bar within its range: a fraction of 1.2 is shown as 1.0 and -0.1 as 0.0.
        _preparationProgress = std::clamp(fraction, 0.0, 1.0);
        _preparationMessage = text;
        notify();
    };
    QCoro::Task<PreparedLanShareSource> preparing = run.sources->prepare(run.source, isCancelled, onProgress);
    PreparedLanShareSource prepared = co_await std::move(preparing);
    // Noted before any test, so that whichever way this start ends, its later steps know there is
    // something to dispose.
    run.made = prepared;
    if (!alive) {
        // Given up by startShare, without the controller.
    } else if (!run.current()) {
        // This branch takes over the disposal. Were it still noted, a failure here would make
        // _endFailedShare dispose the same source again.
        run.made.reset();
        QCoro::Task<void> disposing = run.sources->disposePrepared(prepared, false);
        co_await std::move(disposing);
    } else {
        // Noted in the controller before the server starts, so a close during that wait can
        // release the source.
        _prepared = prepared;
        co_await _serveShare(run, prepared);
    }
}

QCoro::Task<void> LanShareController::_serveShare(ShareRun &run, PreparedLanShareSource prepared)
{
    const core::TaskScope::Token alive = _scope.token();
    QCoro::Task<LanShareSession> starting = run.server->start(run.network, prepared);
    LanShareSession session = co_await std::move(starting);
    // From now on giving up means stopping the server as well as disposing the source.
    run.served = true;
    // Nothing is done here without the controller: startShare sees the same token and gives up
    // both the link and the source.
    if (!alive) {
    } else if (!run.current()) {
        // Cancelled while the server was starting. The link is stopped before its source is
        // disposed, so the source is not taken away while it is still being served.
        co_await run.server->stop(LanShareStopReason::manual);
        run.served = false;
        if (alive) {
            run.made.reset();
            QCoro::Task<void> disposing = run.sources->disposePrepared(prepared, false);
            co_await std::move(disposing);
            if (alive) {
                // Cleared only if it still holds this start's source, with both hash and token
                // equal; the waits above leave time for it to change.
                if (_prepared && _prepared->sha256 == prepared.sha256 &&
                    _prepared->source.sourceToken == prepared.source.sourceToken)
                    _prepared.reset();
                if (!_closed)
                    _resetShareToIdle();
            }
        }
    } else {
        // The link is up and _prepared now carries the duty to dispose, so the run must not do it
        // as well.
        run.made.reset();
        _session = session;
        _stage = LanShareStage::active;
        startCountdown(session);
    }
}

// Static and with its arguments by value, so it needs nothing of the controller. The server is
// started only after a source was made, so without one there is nothing to stop either.
QCoro::Task<void> LanShareController::giveUpShare(std::shared_ptr<LanShareSourceRepository> sources,
                                                  std::shared_ptr<LanShareServer> server,
                                                  std::optional<PreparedLanShareSource> made, bool served)
{
    if (!made)
        co_return;
    if (served)
        co_await server->stop(LanShareStopReason::manual);
    QCoro::Task<void> disposing = disposeUnserved(sources, *made);
    co_await std::move(disposing);
}

QCoro::Task<bool> LanShareController::_endFailedShare(ShareRun &run, std::exception_ptr failure)
{
    const core::TaskScope::Token alive = _scope.token();
    if (run.made) {
        const PreparedLanShareSource prepared = *run.made;
        if (_prepared && _prepared->source.sourceToken == prepared.source.sourceToken && _prepared->sha256 == prepared.sha256)
            _prepared.reset();
        // A failed disposal is swallowed, so that the failure that ended the start is the one
        // shown.
        try {
            QCoro::Task<void> disposing = run.sources->disposePrepared(prepared, false);
            co_await std::move(disposing);
        } catch (...) {
        }
        if (!alive)
            co_return false;
    }
    // A start that was cancelled meanwhile shows no failure; startShare then returns the page to
    // idle.
    if (run.current()) {
        _stage = LanShareStage::failed;
        setMessage(errorText(failure));
    }
    co_return true;
}

void LanShareController::cancelPreparation()
{
    if (_stage != LanShareStage::preparing)
        return;
    // Stops nothing by itself: the stale ticket is seen by the repository's cancel check and by
    // the steps after each wait. The stage stays at preparing until startShare has cleared up,
    // which keeps the controls off meanwhile.
    _generation.invalidate();
    _preparationMessage = _options.messages().lanShareCancelingPreparation();
    notify();
}

// ---- Countdown ---------------------------------------------------------------------------------

void LanShareController::updateRemaining(const LanShareSession &session)
{
    if (_closed)
        return;
    // The server ends the link on the boot clock; the countdown reads the same clock. A session
    // that does not carry that moment falls back to the time of day.
    const qint64 left = session.expiresSinceBoot.count() > 0
        ? std::chrono::ceil<std::chrono::seconds>(session.expiresSinceBoot - _options.sinceBoot()).count()
        : _options.now().secsTo(session.expiresAt);
    // The boot clock difference is rounded up, so 1.2 seconds left shows as 2 and zero appears
    // only when the moment has come; a moment already past gives a negative value, raised to 0.
    // Reaching zero does not change the stage, which waits for the server's snapshot.
    _remaining = std::chrono::seconds(std::max<qint64>(left, 0));
    notify();
}

void LanShareController::startCountdown(const LanShareSession &session)
{
    cancelCountdown();
    if (_closed)
        return;
    // Shown at once, since the first tick comes only after a second.
    updateRemaining(session);
    // The callback keeps its own copy of the session, so clearing _session does not disturb it. It
    // also holds a plain pointer to the controller, hence the stops in closeBody and the
    // destructor.
    _options.countdown->start(std::chrono::seconds(1), [this, session] { updateRemaining(session); });
}

void LanShareController::cancelCountdown()
{
    _options.countdown->stop();
}

// ---- Stopping ----------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::stopShare()
{
    return stopShareBody(std::nullopt);
}

QCoro::Task<void> LanShareController::stopShareBody(std::optional<QString> message)
{
    if (_closed || _isStopping)
        co_return;
    // There is no link to stop yet, so the start is cancelled and startShare does the clearing up.
    if (_stage == LanShareStage::preparing) {
        cancelPreparation();
        co_return;
    }
    // A prepared source left behind without an active link can still be released this way.
    if (_stage != LanShareStage::active && !_prepared)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareServer> server = _server;
    // Set before the first wait: it refuses a second stop and makes finishStoppedShare leave the
    // work to this one.
    _isStopping = true;
    cancelCountdown();
    setMessage(message);
    notify();
    try {
        co_await server->stop(LanShareStopReason::manual);
        if (!alive)
            co_return;
        // Comes after the server has stopped, so the source is released only when it is no longer
        // served. The selection is cleared with it.
        co_await cleanupOwnedSource(true);
        if (!alive)
            co_return;
        if (!_closed) {
            _stage = LanShareStage::stopped;
            _session.reset();
            _downloads.clear();
            _remaining = std::chrono::seconds(0);
        }
    } catch (...) {
        if (!alive)
            co_return;
        // A failed stop changes only the message here; stage, session and downloads are left
        // alone.
        if (!_closed)
            setMessage(errorText(std::current_exception()));
    }
    _isStopping = false;
    notify();
}

void LanShareController::copyShareUrl()
{
    // A link that is being stopped is no longer offered for copying.
    if (_closed || _stage != LanShareStage::active || _isStopping || !_session)
        return;
    if (_options.copyText)
        _options.copyText(_session->url);
    if (_options.notify)
        _options.notify(_options.messages().lanShareLinkCopiedTitle(), _options.messages().lanShareLinkCopiedMessage());
}

// ---- Snapshots ---------------------------------------------------------------------------------

void LanShareController::applyServerSnapshot(const LanShareServerSnapshot &snapshot)
{
    if (_closed)
        return;
    // Done before the repeat test, so a further snapshot of an ended link still gets its outcomes
    // recorded, and before _session changes, because a snapshot without a session is matched to
    // the link shown until now.
    recordDownloadOutcomes(snapshot);
    // The end of a link is handled once. If link S has ended and a second inactive snapshot of S
    // arrives, it stops here; otherwise it would launch the clearing up again.
    if (!snapshot.isActive && snapshot.session && _lastEndedSessionId == snapshot.session->id)
        return;
    _downloads = snapshot.downloads;
    // A snapshot without a session leaves the shown one in place.
    if (snapshot.session)
        _session = snapshot.session;
    if (snapshot.isActive) {
        _stage = LanShareStage::active;
        notify();
        return;
    }
    if (snapshot.session)
        _lastEndedSessionId = snapshot.session->id;
    const l10n::AppLocalizations &texts = _options.messages();
    // Only an expiry or a server error is settled here. An inactive snapshot with another reason
    // leaves the stage to the operation that asked for the stop.
    if (snapshot.stopReason == LanShareStopReason::expired) {
        _stage = LanShareStage::expired;
        _remaining = std::chrono::seconds(0);
        cancelCountdown();
        setMessage(texts.lanShareLinkExpiredNotice());
        // Detached because this handler runs inside the server's own signal and cannot wait there
        // for that server to stop.
        startDetached(finishStoppedShare(LanShareStopReason::expired), QStringLiteral("finish the expired link"));
    } else if (snapshot.stopReason == LanShareStopReason::serverError) {
        _stage = LanShareStage::failed;
        _remaining = std::chrono::seconds(0);
        cancelCountdown();
        setMessage(texts.lanShareServiceStoppedUnexpectedly());
        startDetached(finishStoppedShare(LanShareStopReason::serverError), QStringLiteral("finish the failed link"));
    }
    notify();
}

QCoro::Task<void> LanShareController::finishStoppedShare(LanShareStopReason reason)
{
    // A stop already under way does the same clearing up.
    if (_isStopping)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareServer> server = _server;
    _isStopping = true;
    notify();
    try {
        co_await server->stop(reason);
        if (!alive)
            co_return;
        co_await cleanupOwnedSource(true);
        if (!alive)
            co_return;
        // Only the session goes. The stage set by the snapshot handler and the list of downloads
        // remain, so the page can still show how the link ended.
        if (!_closed)
            _session.reset();
    } catch (...) {
        if (!alive)
            co_return;
        if (!_closed)
            setMessage(errorText(std::current_exception()));
    }
    _isStopping = false;
    notify();
}

// ---- Releasing ---------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::cleanupOwnedSource(bool clearSelection)
{
    auto release = [this, clearSelection] { return releaseOwnedSource(clearSelection); };
    QCoro::Task<void> running = _cleanup.run(release);
    co_await std::move(running);
}

QCoro::Task<void> LanShareController::releaseOwnedSource(bool clearSelection)
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareSourceRepository> sources = _sources;
    _isReleasing = true;
    // Taken out of the member before the first wait, so a later release finds nothing left to
    // dispose. The reset is needed because a moved-from optional stays engaged.
    std::optional<PreparedLanShareSource> prepared = std::move(_prepared);
    _prepared.reset();
    const std::optional<TransferFile> selected = _selectedSource;
    // Without clearSelection the selection stays in the member, yet its token is still released
    // below through the copy.
    if (clearSelection && !_closed)
        _selectedSource.reset();
    notify();
    try {
        if (prepared) {
            // Passes true, unlike the disposals of a cancelled or failed start, which leave the
            // selection in place for another try.
            QCoro::Task<void> disposing = sources->disposePrepared(*prepared, true);
            co_await std::move(disposing);
        }
        // The selection may be another pick than the prepared one (a pick replaces only the
        // selection); its token is released too. Released also when the controller went away
        // meanwhile: nothing of it is needed.
        if (selected && (!prepared || prepared->source.sourceToken != selected->sourceToken)) {
            QCoro::Task<void> releasing = sources->releaseSourceToken(*selected);
            co_await std::move(releasing);
        }
    } catch (...) {
        if (!alive)
            co_return;
        // A message already shown, such as the expiry notice, is not replaced by this lesser one.
        if (!_closed && !_message)
            setMessage(_options.messages().lanShareTemporaryCleanupLater());
    }
    if (!alive)
        co_return;
    _isReleasing = false;
    notify();
}

// ---- Closing -----------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::close()
{
    auto body = [this] { return closeBody(); };
    QCoro::Task<void> closing = _closing.run(body);
    co_await std::move(closing);
}

QCoro::Task<void> LanShareController::closeBody()
{
    if (_closed) {
        // A later close waits for what the first one left running.
        co_await _scope.close();
        co_return;
    }
    // Must come first: the server can still list its open downloads, and once _closed is set its
    // snapshots are ignored.
    recordOpenDownloadsAsStopped();
    // Set before the first wait, so operations that resume during the close find it and change
    // nothing more on the page.
    _closed = true;
    _generation.invalidate();
    cancelCountdown();
    QObject::disconnect(_snapshotConnection);
    // The pick ends now; what its dialog gives later is released by the relay.
    core::answerClosed(_pendingPick);
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<LanShareServer> server = _server;
    std::exception_ptr failure;
    try {
        co_await server->dispose();
    } catch (...) {
        // Kept so that a failing server does not prevent the source from being released and the
        // history from being completed; it is rethrown as the last step.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Follows the server's disposal, so the source is not released under a link that is still
    // running.
    co_await cleanupOwnedSource(false);
    if (!alive)
        co_return;
    // The history rows of the downloads the close ended are written before it completes.
    co_await _downloadHistory.close();
    if (!alive)
        co_return;
    // Every operation still running has seen the close by now or sees it at its next step.
    co_await _scope.close();
    if (failure)
        std::rethrow_exception(failure);
}

// ---- History -----------------------------------------------------------------------------------

std::optional<LanShareSession> LanShareController::linkOf(const LanShareServerSnapshot &snapshot) const
{
    return snapshot.session ? snapshot.session : _session;
}

void LanShareController::recordDownloadOutcomes(const LanShareServerSnapshot &snapshot)
{
    // Without a link in the snapshot or on the page nothing is recorded, since the rows need one
    // to belong to.
    if (const std::optional<LanShareSession> link = linkOf(snapshot))
        _downloadHistory.recordOutcomes(*link, snapshot.downloads, _selectedSource);
}

void LanShareController::recordOpenDownloadsAsStopped()
{
    // Asks the server directly, because the list kept for the page is only as recent as the last
    // snapshot received.
    const LanShareServerSnapshot snapshot = _server->snapshot();
    if (const std::optional<LanShareSession> link = linkOf(snapshot))
        _downloadHistory.recordUnfinishedAsStopped(*link, snapshot.downloads, _selectedSource);
}

// ---- Page glue ---------------------------------------------------------------------------------

bool LanShareController::selectedSourceIsFolder() const
{
    return _selectedSource && _selectedSource->kind == TransferSourceKind::folder;
}

QList<LanShareAddressRow> LanShareController::addressRows() const
{
    QList<LanShareAddressRow> rows;
    for (const LanNetworkAddress &entry : _networkAddresses)
        rows.append(LanShareAddressRow::from(entry));
    return rows;
}

QList<LanShareDownloadRow> LanShareController::downloadRows() const
{
    // Texts are fetched on each read, so rows read after a change of language use the new one.
    const l10n::AppLocalizations &texts = _options.messages();
    QList<LanShareDownloadRow> rows;
    for (const LanShareDownloadRecord &record : _downloads)
        rows.append(LanShareDownloadRow::from(record, texts));
    return rows;
}

// QML cannot await a task, so each request hands its operation to startDetached and returns; its
// outcome reaches the page through the properties. Copying has nothing to wait for and is called
// directly.
void LanShareController::requestRefreshNetworkAddresses() { startDetached(refreshNetworkAddresses(), QStringLiteral("refresh addresses")); }
void LanShareController::requestPickFile() { startDetached(pickFile(), QStringLiteral("pick a file")); }
void LanShareController::requestPickMedia() { startDetached(pickMedia(), QStringLiteral("pick media")); }
void LanShareController::requestPickFolder() { startDetached(pickFolder(), QStringLiteral("pick a folder")); }
void LanShareController::requestClearSelectedSource() { startDetached(clearSelectedSource(), QStringLiteral("clear the selection")); }
void LanShareController::requestStartShare() { startDetached(startShare(), QStringLiteral("start the link")); }
void LanShareController::requestStopShare() { startDetached(stopShare(), QStringLiteral("stop the link")); }
void LanShareController::requestCopyShareUrl() { copyShareUrl(); }

} // namespace wendro::lan_share
