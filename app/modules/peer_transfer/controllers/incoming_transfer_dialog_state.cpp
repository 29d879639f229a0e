#include "incoming_transfer_dialog_state.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"

#include <algorithm>
#include <cmath>

namespace wendro::peer_transfer {

IncomingTransferDialogState::IncomingTransferDialogState(std::shared_ptr<IncomingTransferPresentation> presentation,
                                                         QObject *parent)
    : QObject(parent), _presentation(std::move(presentation)), _destination(_presentation->destination)
{
    _snapshot.stage = PeerTransferStage::waiting;
    if (_presentation->resumed) {
        // Accepted already: the progress view follows the receive from its first snapshot.
        _showingProgress = true;
        // It starts where the interrupted receive stopped, not at nothing.
        _heldBytes = std::max<std::int64_t>(_presentation->heldBytes, 0);
        if (_heldBytes > 0) {
            _snapshot.transferredBytes = _heldBytes;
            _snapshot.totalBytes = _presentation->offer.sizeBytes;
        }
        if (_presentation->snapshots) {
            _listening = true;
            _scope.spawn(listenToSnapshots(), QStringLiteral("IncomingTransferDialog.snapshots"));
        }
    }
}

QString IncomingTransferDialogState::offerEnded() const
{
    if (!_offerEnd)
        return QString();
    return *_offerEnd == IncomingOfferEnd::expired ? QStringLiteral("expired") : QStringLiteral("withdrawn");
}

void IncomingTransferDialogState::markOfferEnded(IncomingOfferEnd end)
{
    if (_closed || _showingProgress || _offerEnd)
        return;
    _offerEnd = end;
    _accepting = false;
    _rejecting = false;
    _errorText.reset();
    Q_EMIT changed();
}

IncomingTransferDialogState::~IncomingTransferDialogState()
{
    markClosed();
    _scope.end();
}

QString IncomingTransferDialogState::trustStatus() const
{
    return peerTrustStatusName(_presentation->offer.peer.trustStatus);
}

QString IncomingTransferDialogState::platformLabel() const
{
    return peerPlatformLabel(_presentation->offer.peer.platform);
}

QString IncomingTransferDialogState::platform() const { return peerPlatformName(_presentation->offer.peer.platform); }

QString IncomingTransferDialogState::stage() const { return peerTransferStageName(_snapshot.stage); }

bool IncomingTransferDialogState::stageActive() const { return isActiveStage(_snapshot.stage); }

double IncomingTransferDialogState::progress() const
{
    if (_snapshot.stage == PeerTransferStage::completed)
        return 1.0;
    const std::int64_t total = _shownTotal();
    if (total <= 0)
        return 0.0;
    return std::clamp(static_cast<double>(_shownBytes()) / static_cast<double>(total), 0.0, 1.0);
}

// The engine counts a kept part only once it has checked it on the drive: a file's count stays
// at 0 until then, a folder's grows again file by file. Until that count first moves (for a
// folder: until it reaches the held bytes) the held bytes are what is shown.
std::int64_t IncomingTransferDialogState::_shownBytes() const
{
    return std::max(_snapshot.transferredBytes, _heldBytes);
}

std::int64_t IncomingTransferDialogState::_shownTotal() const
{
    if (_heldBytes > 0 && _snapshot.totalBytes <= 0)
        return _presentation->offer.sizeBytes;
    return _snapshot.totalBytes;
}

int IncomingTransferDialogState::percent() const { return static_cast<int>(std::floor(progress() * 100.0 + 0.5)); }

bool IncomingTransferDialogState::integrityVerified() const
{
    return _snapshot.sourceBlake3 && !_snapshot.sourceBlake3->isEmpty() && _snapshot.sourceBlake3 == _snapshot.targetBlake3;
}

bool IncomingTransferDialogState::senderCancelled() const
{
    return _snapshot.failure && _snapshot.failure->code == QStringLiteral("peer_cancelled");
}

bool IncomingTransferDialogState::interrupted() const
{
    return _snapshot.stage == PeerTransferStage::failed && _snapshot.failure && _snapshot.failure->retryable;
}

QString IncomingTransferDialogState::failureText() const
{
    if (!_snapshot.failure)
        return QString();
    return l10n::incomingTransferErrorMessage(_snapshot.failure->code);
}

QString IncomingTransferDialogState::errorMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::PlatformException &e) {
        return l10n::transferErrorMessage(e.code());
    } catch (...) {
        return l10n::appL10n().incomingTransferConnectFailed();
    }
}

void IncomingTransferDialogState::markClosed()
{
    if (_closed)
        return;
    _closed = true;
    // A receive that runs goes on; only this dialog stops following it.
    if (_presentation->snapshots)
        _presentation->snapshots->cancel();
    Q_EMIT dialogClosed();
}

// The receiving engine names what the host committed in the snapshot's first text.
QString IncomingTransferDialogState::receivedName() const
{
    if (_snapshot.firstText && !_snapshot.firstText->isEmpty())
        return *_snapshot.firstText;
    return fileName();
}

// ... and, in its second, the folder it lies in.
QString IncomingTransferDialogState::savedFolder() const
{
    if (_snapshot.stage != PeerTransferStage::completed)
        return {};
    if (_snapshot.secondText && !_snapshot.secondText->isEmpty())
        return *_snapshot.secondText;
    return destinationName();
}

// What arrived of a receive that can still resume stays in the receive folder under a hidden
// name; nothing is kept before the first byte reached the drive.
QString IncomingTransferDialogState::keptPartialFolder() const
{
    if (!interrupted() || _snapshot.transferredBytes <= 0)
        return {};
    return destinationName();
}

void IncomingTransferDialogState::applySnapshot(const TransferSnapshot &snapshot)
{
    if (_closed)
        return;
    _snapshot = snapshot;
    if (_heldBytes > 0) {
        const bool counted = isFolder() ? snapshot.transferredBytes >= _heldBytes : snapshot.transferredBytes > 0;
        if (!isActiveStage(snapshot.stage) || counted)
            _heldBytes = 0;
    }
    _errorText.reset();
    if (!isActiveStage(snapshot.stage))
        _cancelling = false;
    Q_EMIT changed();
}

void IncomingTransferDialogState::accept()
{
    if (_closed || _accepting || _rejecting || _showingProgress || _offerEnd)
        return;
    _scope.spawn(runAccept(), QStringLiteral("IncomingTransferDialog.accept"));
}

void IncomingTransferDialogState::reject()
{
    if (_closed || _accepting || _rejecting || _showingProgress || _offerEnd)
        return;
    _scope.spawn(runReject(), QStringLiteral("IncomingTransferDialog.reject"));
}

void IncomingTransferDialogState::changeLocation()
{
    if (_closed || _accepting || _rejecting || _showingProgress || _offerEnd)
        return;
    _scope.spawn(runChangeLocation(), QStringLiteral("IncomingTransferDialog.changeLocation"));
}

void IncomingTransferDialogState::cancelTransfer()
{
    if (_closed || !_showingProgress || _cancelling || !stageActive())
        return;
    _scope.spawn(runCancel(), QStringLiteral("IncomingTransferDialog.cancel"));
}

void IncomingTransferDialogState::close()
{
    if (!_closed)
        Q_EMIT closeRequested();
}

// Every action below keeps the presentation in its own frame and looks at its token after each
// wait: the dialog may be gone by then.

QCoro::Task<void> IncomingTransferDialogState::runAccept()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<IncomingTransferPresentation> presentation = _presentation;
    _accepting = true;
    _errorText.reset();
    Q_EMIT changed();
    std::optional<IncomingAcceptanceResult> result;
    std::exception_ptr failure;
    try {
        result = co_await presentation->accept();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _closed)
        co_return;
    if (_offerEnd) {
        // The offer ended meanwhile (its time ran out in the folder picker): the notice stays.
        co_return;
    }
    if (failure) {
        _accepting = false;
        _errorText = errorMessage(failure);
        Q_EMIT changed();
        co_return;
    }
    if (*result == IncomingAcceptanceResult::rejected) {
        _accepting = false;
        Q_EMIT changed();
        Q_EMIT closeRequested();
        co_return;
    }
    _showingProgress = true;
    _accepting = false;
    Q_EMIT changed();
    if (!_listening && presentation->snapshots) {
        _listening = true;
        _scope.spawn(listenToSnapshots(), QStringLiteral("IncomingTransferDialog.snapshots"));
    }
}

QCoro::Task<void> IncomingTransferDialogState::listenToSnapshots()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<IncomingTransferPresentation> presentation = _presentation;
    for (;;) {
        std::optional<TransferSnapshot> snapshot;
        try {
            snapshot = co_await presentation->snapshots->next();
        } catch (...) {
            if (alive && !_closed) {
                _errorText = errorMessage(std::current_exception());
                Q_EMIT changed();
            }
            co_return;
        }
        if (!snapshot || !alive || _closed)
            co_return;
        applySnapshot(*snapshot);
    }
}

QCoro::Task<void> IncomingTransferDialogState::runReject()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<IncomingTransferPresentation> presentation = _presentation;
    _rejecting = true;
    _errorText.reset();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        co_await presentation->reject();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _closed || _offerEnd)
        co_return;
    if (failure) {
        _rejecting = false;
        _errorText = errorMessage(failure);
        Q_EMIT changed();
        co_return;
    }
    Q_EMIT closeRequested();
}

QCoro::Task<void> IncomingTransferDialogState::runChangeLocation()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<IncomingTransferPresentation> presentation = _presentation;
    std::optional<ReceiveDestination> picked;
    try {
        picked = co_await presentation->changeLocation();
    } catch (...) {
        // A picker that failed is not shown; the folder stays.
        qWarning().noquote() << "[Transfer:Incoming] folder picker failed"
                             << core::describeException(std::current_exception());
        co_return;
    }
    if (!picked || !alive || _closed || _offerEnd)
        co_return;
    _destination = picked;
    _errorText.reset();
    Q_EMIT changed();
}

QCoro::Task<void> IncomingTransferDialogState::runCancel()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<IncomingTransferPresentation> presentation = _presentation;
    _cancelling = true;
    _errorText.reset();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        co_await presentation->cancelTransfer();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _closed || !failure)
        co_return;
    _cancelling = false;
    _errorText = errorMessage(failure);
    Q_EMIT changed();
}

} // namespace wendro::peer_transfer
