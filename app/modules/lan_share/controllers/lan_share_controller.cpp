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

// Runs a page operation without making the page wait; its failure is only logged.
QCoro::Task<void> detached(QCoro::Task<void> task)
{
    try {
        co_await task;
    } catch (const std::exception &error) {
        qCWarning(lcLanShare) << "link sharing operation failed:" << error.what();
    }
}

} // namespace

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
    return QString();
}

LanShareController::LanShareController(std::shared_ptr<peer_transfer::NativeFilePicker> picker,
                                       std::shared_ptr<history::TransferHistoryRepository> history,
                                       std::shared_ptr<LanNetworkAddressRepository> addresses,
                                       std::shared_ptr<LanShareServer> server, std::shared_ptr<LanShareSourceRepository> sources,
                                       Options options, QObject *parent)
    : QObject(parent), _picker(std::move(picker)), _addresses(std::move(addresses)), _server(std::move(server)),
      _sources(std::move(sources)), _options(std::move(options)),
      _downloadHistory(std::move(history), _options.messages, _options.now)
{
    if (!_options.countdown)
        _options.countdown = std::make_shared<QtLanShareCountdownTimer>();
}

LanShareController::~LanShareController()
{
    QObject::disconnect(_snapshotConnection);
    _options.countdown->stop();
}

void LanShareController::onStart()
{
    _snapshotConnection = QObject::connect(_server.get(), &LanShareServer::snapshots, this,
                                           [this](const LanShareServerSnapshot &snapshot) { applyServerSnapshot(snapshot); });
    detached(refreshNetworkAddresses());
}

QCoro::Task<void> LanShareController::onClose()
{
    return close();
}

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

void LanShareController::setMessage(std::optional<QString> message)
{
    _message = std::move(message);
}

QString LanShareController::errorText(std::exception_ptr error) const
{
    return (_options.messages().*lanShareErrorMessage(error))();
}

// ---- Addresses -------------------------------------------------------------------------------

void LanShareController::selectAddress(const QString &address)
{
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

QCoro::Task<void> LanShareController::refreshNetworkAddresses()
{
    if (!controlsEnabled() || _isLoadingAddresses)
        co_return;
    const core::LifetimeGuard::Token alive = _lifetime.token();
    _isLoadingAddresses = true;
    setMessage(std::nullopt);
    notify();
    std::exception_ptr failure;
    try {
        QList<LanNetworkAddress> list = co_await _addresses->load();
        if (!alive)
            co_return;
        if (!_closed) {
            _networkAddresses = list;
            if (list.isEmpty()) {
                _selectedAddress.reset();
                setMessage(_options.messages().lanShareNoAddress());
            } else if (!_selectedAddress || !selectedNetwork()) {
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
    return pickSource([picker] { return picker->pickFolder(kFolderByteLimit); }, _options.messages().lanShareInvalidFolder());
}

QCoro::Task<void> LanShareController::pickSource(std::function<QCoro::Task<std::optional<TransferFile>>()> picker,
                                                 QString invalidText)
{
    if (_closed || !controlsEnabled())
        co_return;
    const core::LifetimeGuard::Token alive = _lifetime.token();
    _isPicking = true;
    setMessage(std::nullopt);
    notify();
    try {
        std::optional<TransferFile> picked = co_await picker();
        if (!alive)
            co_return;
        if (picked) {
            if (_closed) {
                QCoro::Task<void> releasing = _sources->releaseSourceToken(*picked);
                co_await std::move(releasing);
            } else {
                std::optional<TransferFile> previous = _selectedSource;
                _selectedSource = picked;
                _stage = LanShareStage::idle;
                notify();
                if (previous && previous->sourceToken != picked->sourceToken) {
                    QCoro::Task<void> releasing = _sources->releaseSourceToken(*previous);
                    co_await std::move(releasing);
                }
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
    _selectedSource.reset();
    notify();
    if (!previous)
        co_return;
    const core::LifetimeGuard::Token alive = _lifetime.token();
    try {
        QCoro::Task<void> releasing = _sources->releaseSourceToken(*previous);
        co_await std::move(releasing);
    } catch (...) {
        if (alive && !_closed) {
            setMessage(_options.messages().lanShareReleaseFailed());
            notify();
        }
    }
}

// ---- Starting ----------------------------------------------------------------------------------

QCoro::Task<void> LanShareController::startShare()
{
    if (!controlsEnabled() || _isLoadingAddresses)
        co_return;
    const l10n::AppLocalizations &texts = _options.messages();
    if (!_selectedSource) {
        setMessage(texts.lanShareSelectSourceFirst());
        notify();
        co_return;
    }
    const std::optional<LanNetworkAddress> network = selectedNetwork();
    if (!network) {
        setMessage(texts.lanShareSelectAddress());
        notify();
        co_return;
    }
    const core::LifetimeGuard::Token alive = _lifetime.token();
    const quint64 ticket = _generation.next();
    const TransferFile source = *_selectedSource;
    _starting = true;
    _stage = LanShareStage::preparing;
    _preparationProgress = 0.0;
    _preparationMessage = source.kind == TransferSourceKind::folder ? texts.lanSharePreparingFolder() : texts.lanSharePrepReadingFile();
    setMessage(std::nullopt);
    _session.reset();
    _downloads.clear();
    _remaining = std::chrono::seconds(0);
    notify();

    auto current = [this, alive, ticket] { return alive && !_closed && _generation.isCurrent(ticket); };
    auto resetToIdle = [this] {
        _stage = LanShareStage::idle;
        _preparationMessage.clear();
        _preparationProgress = 0.0;
    };

    std::optional<PreparedLanShareSource> made;
    std::exception_ptr failure;
    try {
        LanShareSourceRepository::CancelCheck isCancelled = [alive, this, ticket] {
            return !alive || _closed || !_generation.isCurrent(ticket);
        };
        LanShareSourceRepository::Progress onProgress = [current, this](double fraction, const QString &text) {
            if (!current())
                return;
            _preparationProgress = std::clamp(fraction, 0.0, 1.0);
            _preparationMessage = text;
            notify();
        };
        QCoro::Task<PreparedLanShareSource> preparing = _sources->prepare(source, isCancelled, onProgress);
        PreparedLanShareSource prepared = co_await std::move(preparing);
        if (!alive)
            co_return;
        made = prepared;
        if (!current()) {
            made.reset();
            QCoro::Task<void> disposing = _sources->disposePrepared(prepared, false);
            co_await std::move(disposing);
        } else {
            _prepared = prepared;
            QCoro::Task<LanShareSession> starting = _server->start(*network, prepared);
            LanShareSession session = co_await std::move(starting);
            if (!alive)
                co_return;
            if (!current()) {
                co_await _server->stop(LanShareStopReason::manual);
                made.reset();
                QCoro::Task<void> disposing = _sources->disposePrepared(prepared, false);
                co_await std::move(disposing);
                if (_prepared && _prepared->sha256 == prepared.sha256 && _prepared->source.sourceToken == prepared.source.sourceToken)
                    _prepared.reset();
                if (!_closed)
                    resetToIdle();
            } else {
                _session = session;
                _stage = LanShareStage::active;
                startCountdown(session.expiresAt);
            }
        }
    } catch (const LanSharePreparationCancelled &) {
        if (!alive)
            co_return;
        if (current())
            resetToIdle();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!alive)
            co_return;
        if (made) {
            const PreparedLanShareSource prepared = *made;
            if (_prepared && _prepared->source.sourceToken == prepared.source.sourceToken && _prepared->sha256 == prepared.sha256)
                _prepared.reset();
            try {
                QCoro::Task<void> disposing = _sources->disposePrepared(prepared, false);
                co_await std::move(disposing);
            } catch (...) {
            }
            if (!alive)
                co_return;
        }
        if (current()) {
            _stage = LanShareStage::failed;
            setMessage(errorText(failure));
        }
    }
    _starting = false;
    if (!_closed && _stage == LanShareStage::preparing && !_generation.isCurrent(ticket))
        resetToIdle();
    notify();
}

void LanShareController::cancelPreparation()
{
    if (_stage != LanShareStage::preparing)
        return;
    _generation.invalidate();
    _preparationMessage = _options.messages().lanShareCancelingPreparation();
    notify();
}

// ---- Countdown ---------------------------------------------------------------------------------

void LanShareController::updateRemaining(const QDateTime &expiresAt)
{
    if (_closed)
        return;
    const qint64 left = _options.now().secsTo(expiresAt);
    _remaining = std::chrono::seconds(std::max<qint64>(left, 0));
    notify();
}

void LanShareController::startCountdown(QDateTime expiresAt)
{
    cancelCountdown();
    if (_closed)
        return;
    updateRemaining(expiresAt);
    _options.countdown->start(std::chrono::seconds(1), [this, expiresAt] { updateRemaining(expiresAt); });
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
    if (_stage == LanShareStage::preparing) {
        cancelPreparation();
        co_return;
    }
    if (_stage != LanShareStage::active && !_prepared)
        co_return;
    const core::LifetimeGuard::Token alive = _lifetime.token();
    _isStopping = true;
    cancelCountdown();
    setMessage(message);
    notify();
    try {
        co_await _server->stop(LanShareStopReason::manual);
        if (!alive)
            co_return;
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
        if (!_closed)
            setMessage(errorText(std::current_exception()));
    }
    _isStopping = false;
    notify();
}

void LanShareController::copyShareUrl()
{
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
    recordDownloadOutcomes(snapshot);
    if (!snapshot.isActive && snapshot.session && _lastEndedSessionId == snapshot.session->id)
        return;
    _downloads = snapshot.downloads;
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
    if (snapshot.stopReason == LanShareStopReason::expired) {
        _stage = LanShareStage::expired;
        _remaining = std::chrono::seconds(0);
        cancelCountdown();
        setMessage(texts.lanShareLinkExpiredNotice());
        detached(finishStoppedShare(LanShareStopReason::expired));
    } else if (snapshot.stopReason == LanShareStopReason::serverError) {
        _stage = LanShareStage::failed;
        _remaining = std::chrono::seconds(0);
        cancelCountdown();
        setMessage(texts.lanShareServiceStoppedUnexpectedly());
        detached(finishStoppedShare(LanShareStopReason::serverError));
    }
    notify();
}

QCoro::Task<void> LanShareController::finishStoppedShare(LanShareStopReason reason)
{
    if (_isStopping)
        co_return;
    const core::LifetimeGuard::Token alive = _lifetime.token();
    _isStopping = true;
    notify();
    try {
        co_await _server->stop(reason);
        if (!alive)
            co_return;
        co_await cleanupOwnedSource(true);
        if (!alive)
            co_return;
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
    const core::LifetimeGuard::Token alive = _lifetime.token();
    _isReleasing = true;
    std::optional<PreparedLanShareSource> prepared = std::move(_prepared);
    _prepared.reset();
    const std::optional<TransferFile> selected = _selectedSource;
    if (clearSelection && !_closed)
        _selectedSource.reset();
    notify();
    try {
        if (prepared) {
            QCoro::Task<void> disposing = _sources->disposePrepared(*prepared, true);
            co_await std::move(disposing);
        }
        // The selection may be another pick than the prepared one (a pick replaces only the
        // selection); its token is released too.
        if (selected && (!prepared || prepared->source.sourceToken != selected->sourceToken)) {
            QCoro::Task<void> releasing = _sources->releaseSourceToken(*selected);
            co_await std::move(releasing);
        }
    } catch (...) {
        if (!alive)
            co_return;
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
    if (_closeDone)
        co_return;
    auto body = [this] { return closeBody(); };
    QCoro::Task<void> closing = _closing.run(body);
    co_await std::move(closing);
}

QCoro::Task<void> LanShareController::closeBody()
{
    if (_closed)
        co_return;
    recordOpenDownloadsAsStopped();
    _closed = true;
    _generation.invalidate();
    cancelCountdown();
    QObject::disconnect(_snapshotConnection);
    const core::LifetimeGuard::Token alive = _lifetime.token();
    std::exception_ptr failure;
    try {
        co_await _server->dispose();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    co_await cleanupOwnedSource(false);
    _closeDone = true;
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
    if (const std::optional<LanShareSession> link = linkOf(snapshot))
        _downloadHistory.recordOutcomes(*link, snapshot.downloads, _selectedSource);
}

void LanShareController::recordOpenDownloadsAsStopped()
{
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
    const l10n::AppLocalizations &texts = _options.messages();
    QList<LanShareDownloadRow> rows;
    for (const LanShareDownloadRecord &record : _downloads)
        rows.append(LanShareDownloadRow::from(record, texts));
    return rows;
}

void LanShareController::requestRefreshNetworkAddresses() { detached(refreshNetworkAddresses()); }
void LanShareController::requestPickFile() { detached(pickFile()); }
void LanShareController::requestPickMedia() { detached(pickMedia()); }
void LanShareController::requestPickFolder() { detached(pickFolder()); }
void LanShareController::requestClearSelectedSource() { detached(clearSelectedSource()); }
void LanShareController::requestStartShare() { detached(startShare()); }
void LanShareController::requestStopShare() { detached(stopShare()); }
void LanShareController::requestCopyShareUrl() { copyShareUrl(); }

} // namespace wendro::lan_share
