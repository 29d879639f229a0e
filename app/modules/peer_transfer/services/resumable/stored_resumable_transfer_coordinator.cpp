#include "stored_resumable_transfer_coordinator.h"

#include "channel/one_shot.h"
#include "core/error_reporter.h"
#include "core/errors.h"
#include "core/start_failure.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "modules/peer_transfer/services/bounded_wait.h"
#include "modules/peer_transfer/services/resumable/resumable_logging.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QScopeGuard>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace wendro::peer_transfer {

namespace {

using Json = nlohmann::ordered_json;

// How long dispose waits for a prompt run (an open prompt included) before it lets it go.
constexpr int kDisposePromptWaitMs = 3000;

core::PlatformException sourceChanged()
{
    return core::PlatformException(QStringLiteral("source_hash_conflict"),
                                   QStringLiteral("源文件内容或大小已变化，不能继续此任务。"));
}

const QString kWaitContext = QStringLiteral("ResumableTransferCoordinator.wait");

QString newTransferId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

std::optional<QString> folderManifestFingerprint(const TransferFile &file)
{
    if (file.kind != TransferSourceKind::folder)
        return std::nullopt;
    QStringList directories = file.directories;
    std::sort(directories.begin(), directories.end());
    QList<TransferFolderFile> files = file.files;
    std::sort(files.begin(), files.end(),
              [](const TransferFolderFile &a, const TransferFolderFile &b) { return a.relativePath < b.relativePath; });

    Json description = Json::array();
    description.push_back("wend-folder-source-v1");
    Json directoryList = Json::array();
    for (const QString &directory : directories)
        directoryList.push_back(directory.toStdString());
    description.push_back(std::move(directoryList));
    for (const TransferFolderFile &entry : files)
        description.push_back(Json::array({entry.relativePath.toStdString(), entry.sizeBytes}));
    // Compact, with only the short escapes and \u00xx below U+0020; everything else unescaped.
    const std::string text = description.dump(-1, ' ', false, Json::error_handler_t::replace);
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest);
}

QCoro::Task<std::optional<QString>> folderManifestFingerprintAsync(TransferFile file)
{
    if (file.kind != TransferSourceKind::folder || file.files.size() < StoredResumableTransferCoordinator::kBackgroundFingerprintFiles)
        co_return folderManifestFingerprint(file);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    pool.setObjectName(QStringLiteral("folder-manifest-fingerprint"));
    QFuture<std::optional<QString>> work = QtConcurrent::run(&pool, [file] { return folderManifestFingerprint(file); });
    std::optional<QString> fingerprint = co_await work;
    co_return fingerprint;
}

QString peerRevision(const NearbyPeer &peer)
{
    return QString::fromLatin1(peer.revision.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

StoredResumableTransferCoordinator::StoredResumableTransferCoordinator(
    std::shared_ptr<ResumableTransferStore> store, std::shared_ptr<NativeTransferPlatform> platform,
    std::shared_ptr<PeerPresenceRepository> presence, std::shared_ptr<TransferSessionRepository> sessions,
    std::shared_ptr<ResumableTransferPresenter> presenter, std::shared_ptr<ResumedSendHistory> history,
    std::shared_ptr<core::AppLifecycleSource> lifecycle, Clock clock)
    : _store(std::move(store)), _platform(std::move(platform)), _presence(std::move(presence)),
      _sessions(std::move(sessions)), _presenter(std::move(presenter)), _history(std::move(history)),
      _lifecycle(std::move(lifecycle)), _clock(std::move(clock))
{
}

StoredResumableTransferCoordinator::~StoredResumableTransferCoordinator()
{
    QObject::disconnect(_lifecycleConnection);
    _scope.end();
}

// --- start, lifecycle, dispose ------------------------------------------------------------------

void StoredResumableTransferCoordinator::start()
{
    if (_started || _disposed)
        return;
    _started = true;
    if (_lifecycle) {
        // Disconnected by dispose and by the destructor.
        _lifecycleConnection = QObject::connect(_lifecycle.get(), &core::AppLifecycleSource::stateChanged, _lifecycle.get(),
                                                [this](core::AppLifecycleState state) { didChangeAppLifecycleState(state); });
    }
    try {
        _peersSubscription = _presence->watchNearbyPeers();
        _scope.spawn(_listenPeers(), QStringLiteral("ResumableTransferCoordinator.peers"));
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] nearby-device stream error error=%1")
                                             .arg(core::describeException(std::current_exception()));
    }
    _snapshotSubscription = _sessions->watch();
    _scope.spawn(_listenSnapshots(), QStringLiteral("ResumableTransferCoordinator.snapshots"));
    _scope.spawn(_pruneThenDiscardStalePartials(), QStringLiteral("ResumableTransferCoordinator.prune"));
}

QCoro::Task<void> StoredResumableTransferCoordinator::_pruneThenDiscardStalePartials()
{
    const core::TaskScope::Token alive = _scope.token();
    co_await _pruneExpired();
    if (!alive)
        co_return;
    co_await _discardStalePartials();
}

// The listening loops end when the coordinator goes away (which cancels its subscriptions) or
// closes.
QCoro::Task<void> StoredResumableTransferCoordinator::_listenPeers()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        for (;;) {
            if (!alive)
                co_return;
            QCoro::Task<std::optional<QList<NearbyPeer>>> next = _peersSubscription.next();
            std::optional<QList<NearbyPeer>> peers = co_await std::move(next);
            if (!alive || !peers)
                co_return;
            _schedulePeers(std::move(*peers));
        }
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] nearby-device stream error error=%1")
                                             .arg(core::describeException(std::current_exception()));
    }
}

QCoro::Task<void> StoredResumableTransferCoordinator::_listenSnapshots()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        for (;;) {
            if (!alive)
                co_return;
            QCoro::Task<std::optional<TransferSnapshot>> next = _snapshotSubscription.next();
            std::optional<TransferSnapshot> snapshot = co_await std::move(next);
            if (!alive || !snapshot)
                co_return;
            // Each snapshot is its own step; they are not queued behind each other.
            _scope.spawn(_applySnapshot(std::move(*snapshot)), QStringLiteral("ResumableTransferCoordinator.applySnapshot"));
        }
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] session stream error error=%1")
                                             .arg(core::describeException(std::current_exception()));
    }
}

void StoredResumableTransferCoordinator::didChangeAppLifecycleState(core::AppLifecycleState state)
{
    if (state != core::AppLifecycleState::resumed || _disposed)
        return;
    _deferredTransferIds.clear();
    _awaitingReadyTransferIds.clear();
    _deferralRevisions.clear();
    _schedulePeers(_latestPeers);
    _scope.spawn(_pruneExpired(), QStringLiteral("ResumableTransferCoordinator.prune"));
}

QCoro::Task<void> StoredResumableTransferCoordinator::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    const core::TaskScope::Token alive = _scope.token();
    QObject::disconnect(_lifecycleConnection);
    _peersSubscription.cancel();
    _snapshotSubscription.cancel();
    // A prompt still open at shutdown must not hold the shutdown up: the waits are bounded.
    const QDeadlineTimer deadline(kDisposePromptWaitMs);
    channel::OneShotEvent settled;
    _scope.spawn(setWhenDone(_promptQueue.idle(), settled), QStringLiteral("ResumableTransferCoordinator.disposeWait"));
    co_await waitUntil(settled, deadline, kWaitContext);
    if (!alive)
        co_return;
    // The rest of what it started sees the dispose at its next step; waited for within the
    // same limit.
    channel::OneShotEvent drained;
    core::runDetached(setWhenDone(_scope.close(), drained), QStringLiteral("ResumableTransferCoordinator.disposeTimeout"));
    co_await waitUntil(drained, deadline, kWaitContext);
}

// --- the active task ----------------------------------------------------------------------------

void StoredResumableTransferCoordinator::_activate(const QString &transferId, std::int64_t transferredBytes,
                                                   const std::optional<NearbyPeer> &peer)
{
    _activeTransferId = transferId;
    _activePeerRevision = peer ? std::optional<QString>(peerRevision(*peer)) : std::nullopt;
    _lastSavedBytes = transferredBytes;
    _endDeferral(transferId);
}

void StoredResumableTransferCoordinator::_clearActive()
{
    _activeTransferId.reset();
    _activePeerRevision.reset();
}

QCoro::Task<TransferFile> StoredResumableTransferCoordinator::beginOutgoing(TransferFile file, NearbyPeer peer)
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<ResumableTransferStore> store = _store;
    const std::shared_ptr<NativeTransferPlatform> platform = _platform;
    if (file.transferId) {
        const std::optional<ResumableTransferTask> stored = _store->find(*file.transferId);
        if (stored && stored->direction == ResumableTransferDirection::outgoing && stored->peerDeviceId == peer.deviceId) {
            _activate(stored->transferId, stored->transferredBytes, peer);
            co_return file.copyWithResume(stored->transferId, file.resumeRequested);
        }
    }
    const QString id = newTransferId();
    const QDateTime now = _now();
    std::optional<QString> fingerprint;
    if (file.kind == TransferSourceKind::folder) {
        fingerprint = co_await folderManifestFingerprintAsync(file);
        // Nothing is retained or stored yet.
        if (!alive)
            throw core::StateError(QStringLiteral("the resumable tasks closed before the send began"));
    }

    ResumableTransferTask task;
    task.transferId = id;
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = peer.deviceId;
    task.peerDisplayName = peer.displayName;
    task.fileName = file.displayName;
    task.sizeBytes = file.sizeBytes;
    task.isFolder = file.kind == TransferSourceKind::folder;
    task.fileCount = file.fileCount();
    task.directoryCount = file.directoryCount();
    task.createdAt = now;
    task.updatedAt = now;
    task.expiresAt = now.addSecs(kLifetimeSeconds);
    task.transferredBytes = 0;
    task.sourceManifestFingerprint = fingerprint;

    // From the retain on the task is made whole (or given back) also when the coordinator goes
    // away meanwhile; it is then stored as an interrupted one.
    co_await platform->retainSourceForResume(file, id);
    std::exception_ptr failure;
    try {
        co_await store->put(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _discardNative(platform, id, false);
        std::rethrow_exception(failure);
    }
    if (alive)
        _activate(id, 0, peer);
    co_return file.copyWithResume(id);
}

QCoro::Task<void> StoredResumableTransferCoordinator::beginIncoming(IncomingTransferOffer offer)
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<ResumableTransferStore> store = _store;
    const Clock clock = _clock;
    if (!offer.transferId || !isResumableTransferId(*offer.transferId))
        throw core::FormatException(QStringLiteral("接收请求缺少有效的续传任务 ID"));
    const QString id = *offer.transferId;
    // Partial data kept under this id belongs to another device's transfer (or to one of ours):
    // it must never become the start of what this device sends, so the host drops it first.
    if (const std::optional<ResumableTransferTask> stored = _store->find(id);
        stored && (stored->direction != ResumableTransferDirection::incoming || stored->peerDeviceId != offer.peer.deviceId)) {
        qCInfo(lcResume).noquote() << QStringLiteral("[Resume] stored task of another device replaced transferId=%1").arg(id);
        co_await _discardNative(_platform, id, true);
    }
    const QDateTime now = clock();
    ResumableTransferTask task;
    task.transferId = id;
    task.direction = ResumableTransferDirection::incoming;
    task.peerDeviceId = offer.peer.deviceId;
    task.peerDisplayName = offer.peer.displayName;
    task.fileName = offer.fileName;
    task.sizeBytes = offer.sizeBytes;
    task.isFolder = offer.isFolder;
    task.fileCount = offer.fileCount;
    task.directoryCount = offer.directoryCount;
    task.createdAt = now;
    task.updatedAt = now;
    task.expiresAt = now.addSecs(kLifetimeSeconds);
    task.transferredBytes = 0;
    // Stored also when the coordinator went away meanwhile, as an interrupted receive.
    co_await store->put(task);
    if (alive)
        _activate(id, 0, std::nullopt);
}

std::optional<ResumableTransferTask>
StoredResumableTransferCoordinator::incomingTaskFor(const IncomingTransferOffer &offer) const
{
    if (!offer.transferId || !offer.resumeRequested)
        return std::nullopt;
    std::optional<ResumableTransferTask> task = _store->findIncoming(offer.peer.deviceId, *offer.transferId);
    if (!task || !(task->expiresAt > _now()))
        return std::nullopt;
    if (task->fileName != offer.fileName || task->sizeBytes != offer.sizeBytes || task->isFolder != offer.isFolder
        || task->fileCount != offer.fileCount || task->directoryCount != offer.directoryCount)
        return std::nullopt;
    return task;
}

void StoredResumableTransferCoordinator::activateIncomingResume(const ResumableTransferTask &task)
{
    _activate(task.transferId, task.transferredBytes, std::nullopt);
}

void StoredResumableTransferCoordinator::deactivate(const QString &transferId)
{
    if (_activeTransferId == transferId)
        _clearActive();
}

QCoro::Task<void> StoredResumableTransferCoordinator::abandon(std::optional<QString> transferId)
{
    if (!transferId)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const QString id = *transferId;
    _endingTransferIds.insert(id);
    const auto ended = qScopeGuard([this, alive, id] {
        if (alive)
            _endingTransferIds.remove(id);
    });
    if (_activeTransferId == id)
        _clearActive();
    _endDeferral(id);
    // Finished also when the coordinator goes away meanwhile: the task is given up either way.
    co_await _discardAndRemove(_store, _platform, id, true);
}

QCoro::Task<void> StoredResumableTransferCoordinator::_discardAndRemove(std::shared_ptr<ResumableTransferStore> store,
                                                                        std::shared_ptr<NativeTransferPlatform> platform,
                                                                        QString transferId, bool deletePartial)
{
    co_await _discardNative(std::move(platform), transferId, deletePartial);
    co_await store->remove(transferId);
}

QCoro::Task<void> StoredResumableTransferCoordinator::_discardNative(std::shared_ptr<NativeTransferPlatform> platform,
                                                                     QString transferId, bool deletePartial)
{
    try {
        co_await platform->discardResumableTransfer(transferId, deletePartial);
    } catch (const core::MissingPluginException &) {
        qCInfo(lcResume).noquote() << QStringLiteral("[Resume] no native resume cleanup on this platform transferId=%1")
                                          .arg(transferId);
    }
}

QCoro::Task<void> StoredResumableTransferCoordinator::_applySnapshot(TransferSnapshot snapshot)
{
    if (_disposed || !_activeTransferId)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<ResumableTransferStore> store = _store;
    const std::shared_ptr<NativeTransferPlatform> platform = _platform;
    const std::optional<QString> revision = _activePeerRevision;
    const QString id = *_activeTransferId;
    const std::optional<ResumableTransferTask> task = _store->find(id);
    if (!task) {
        _clearActive();
        co_return;
    }
    const std::int64_t bytes = std::clamp<std::int64_t>(snapshot.transferredBytes, 0, task->sizeBytes);
    const bool terminal = isTerminalStage(snapshot.stage);
    if (terminal || bytes - _lastSavedBytes >= kProgressSaveBytes) {
        const QDateTime now = _now();
        try {
            const ResumableTransferTask saved = task->copyWithProgress(now.addSecs(kLifetimeSeconds), bytes, now);
            co_await store->put(saved);
            if (alive)
                _lastSavedBytes = bytes;
        } catch (const std::exception &error) {
            qCWarning(lcResume).noquote() << QStringLiteral("[Resume] progress save failed transferId=%1 error=%2")
                                                 .arg(id, QString::fromUtf8(error.what()));
        }
        if (!alive) {
            // Gone while the progress was saved: a task that ended is still given up.
            const bool kept = snapshot.stage == PeerTransferStage::failed && snapshot.failure && snapshot.failure->retryable;
            if (snapshot.stage == PeerTransferStage::completed)
                co_await _discardAndRemove(store, platform, id, false);
            else if (terminal && !kept)
                co_await _discardAndRemove(store, platform, id, true);
            co_return;
        }
    }
    switch (snapshot.stage) {
    case PeerTransferStage::completed: {
        _endingTransferIds.insert(id);
        const auto ended = qScopeGuard([this, alive, id] {
            if (alive)
                _endingTransferIds.remove(id);
        });
        _clearActive();
        co_await _discardAndRemove(store, platform, id, false);
        if (!alive)
            co_return;
        _schedulePeers(_latestPeers);
        break;
    }
    case PeerTransferStage::failed:
        _clearActive();
        if (snapshot.failure && snapshot.failure->retryable) {
            if (const std::optional<ResumableTransferTask> kept = _store->find(id))
                _deferUntilPeerReady(*kept, revision);
            _schedulePeers(_latestPeers);
        } else {
            co_await abandon(id);
        }
        break;
    case PeerTransferStage::cancelled:
        _clearActive();
        co_await abandon(id);
        break;
    default:
        break;
    }
}

QCoro::Task<void> StoredResumableTransferCoordinator::_pruneExpired()
{
    const core::TaskScope::Token alive = _scope.token();
    const QList<ResumableTransferTask> expired = _store->expired(_now());
    for (const ResumableTransferTask &task : expired) {
        // The tasks not reached stay stored, to be pruned at the next start.
        if (!alive)
            co_return;
        try {
            co_await abandon(task.transferId);
        } catch (...) {
            qCWarning(lcResume).noquote() << QStringLiteral("[Resume] cleaning up an expired task failed transferId=%1 error=%2")
                                                 .arg(task.transferId, core::describeException(std::current_exception()));
        }
    }
}

// Partial receives that no stored task can continue any more (the store was reset, the program
// ended before it stored the task, an expired task's discard failed) would stay in the receive
// folders for good; the host drops all of them but those of the unexpired incoming tasks.
QCoro::Task<void> StoredResumableTransferCoordinator::_discardStalePartials()
{
    if (_disposed)
        co_return;
    const std::shared_ptr<NativeTransferPlatform> platform = _platform;
    const QDateTime now = _now();
    QStringList kept;
    for (const ResumableTransferTask &task : _store->tasks()) {
        if (task.direction == ResumableTransferDirection::incoming && task.expiresAt > now)
            kept.append(task.transferId);
    }
    try {
        co_await platform->discardStalePartialReceives(kept);
    } catch (const core::MissingPluginException &) {
        qCInfo(lcResume).noquote() << QStringLiteral("[Resume] no native resume cleanup on this platform");
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] cleaning up stale partial receives failed error=%1")
                                             .arg(core::describeException(std::current_exception()));
    }
}

// --- prompts and deferrals ----------------------------------------------------------------------

void StoredResumableTransferCoordinator::_schedulePeers(QList<NearbyPeer> peers)
{
    if (_disposed)
        return;
    _latestPeers = std::move(peers);
    const QSet<QString> deferred = _deferredTransferIds;
    for (const QString &id : deferred) {
        const std::optional<ResumableTransferTask> task = _store->find(id);
        std::optional<NearbyPeer> peer;
        if (task) {
            for (const NearbyPeer &candidate : std::as_const(_latestPeers)) {
                if (candidate.deviceId == task->peerDeviceId) {
                    peer = candidate;
                    break;
                }
            }
        }
        const auto recorded = _deferralRevisions.constFind(id);
        const bool ends = !task || !peer || recorded == _deferralRevisions.cend() || peerRevision(*peer) != *recorded
                          || (_awaitingReadyTransferIds.contains(id) && peer->availability == PeerAvailability::ready);
        if (ends)
            _endDeferral(id);
    }
    _scope.spawn(_runPrompt(), QStringLiteral("ResumableTransferCoordinator.prompt"));
}

QCoro::Task<void> StoredResumableTransferCoordinator::_runPrompt()
{
    try {
        // The run starts once the runs before it ended: the coordinator may be gone by then.
        // Made outside the awaited expression: this compiler may destroy its temporaries twice.
        QCoro::Task<void> run = _promptQueue.run([this, alive = _scope.token()]() -> QCoro::Task<void> {
            if (!alive)
                co_return;
            co_await _maybePrompt();
        });
        co_await std::move(run);
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] prompt queue failure error=%1")
                                             .arg(core::describeException(std::current_exception()));
    }
}

QCoro::Task<void> StoredResumableTransferCoordinator::_maybePrompt()
{
    if (_disposed || _prompting || _activeTransferId)
        co_return;
    const QDateTime now = _now();
    std::optional<ResumableTransferTask> chosen;
    std::optional<NearbyPeer> promptPeer;
    for (const ResumableTransferTask &task : _store->tasks()) {
        if (task.direction != ResumableTransferDirection::outgoing || !(task.expiresAt > now)
            || _deferredTransferIds.contains(task.transferId) || _endingTransferIds.contains(task.transferId))
            continue;
        for (const NearbyPeer &peer : std::as_const(_latestPeers)) {
            if (peer.deviceId == task.peerDeviceId && peer.availability == PeerAvailability::ready) {
                promptPeer = peer;
                break;
            }
        }
        if (promptPeer) {
            chosen = task;
            break;
        }
    }
    if (!chosen)
        co_return;

    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<ResumableTransferPresenter> presenter = _presenter;
    _prompting = true;
    std::exception_ptr failure;
    try {
        const ResumableTransferDecision decision = co_await presenter->showInterruptedTask(*promptPeer, *chosen);
        if (!alive)
            co_return;
        if (!_disposed) {
            switch (decision) {
            case ResumableTransferDecision::deleteTask:
                co_await abandon(chosen->transferId);
                break;
            case ResumableTransferDecision::later:
                _deferForCurrentPeer(*chosen);
                break;
            case ResumableTransferDecision::continueTransfer:
                if (const std::optional<NearbyPeer> ready = _readyPeerFor(chosen->peerDeviceId))
                    co_await _resumeOutgoing(*chosen, *ready);
                else
                    _presenter->showResumeFailure(l10n::appL10n().resumablePeerOffline());
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive)
        _prompting = false;
    if (failure)
        std::rethrow_exception(failure);
}

void StoredResumableTransferCoordinator::_endDeferral(const QString &transferId)
{
    _deferredTransferIds.remove(transferId);
    _awaitingReadyTransferIds.remove(transferId);
    _deferralRevisions.remove(transferId);
}

std::optional<NearbyPeer> StoredResumableTransferCoordinator::_visiblePeerFor(const QString &deviceId) const
{
    for (const NearbyPeer &peer : _latestPeers) {
        if (peer.deviceId == deviceId)
            return peer;
    }
    return std::nullopt;
}

std::optional<NearbyPeer> StoredResumableTransferCoordinator::_readyPeerFor(const QString &deviceId) const
{
    std::optional<NearbyPeer> peer = _visiblePeerFor(deviceId);
    if (peer && peer->availability == PeerAvailability::ready)
        return peer;
    return std::nullopt;
}

void StoredResumableTransferCoordinator::_deferForCurrentPeer(const ResumableTransferTask &task)
{
    _awaitingReadyTransferIds.remove(task.transferId);
    const std::optional<NearbyPeer> peer = _visiblePeerFor(task.peerDeviceId);
    if (!peer) {
        _deferredTransferIds.remove(task.transferId);
        _deferralRevisions.remove(task.transferId);
        return;
    }
    _deferredTransferIds.insert(task.transferId);
    _deferralRevisions.insert(task.transferId, peerRevision(*peer));
}

void StoredResumableTransferCoordinator::_deferAfterFailedAttempt(const ResumableTransferTask &task, const NearbyPeer &peer)
{
    _deferUntilPeerReconnect(task, peerRevision(peer));
}

void StoredResumableTransferCoordinator::_deferUntilPeerReconnect(const ResumableTransferTask &task, const QString &revision)
{
    _endDeferral(task.transferId);
    const std::optional<NearbyPeer> peer = _visiblePeerFor(task.peerDeviceId);
    if (peer && peerRevision(*peer) == revision) {
        _deferredTransferIds.insert(task.transferId);
        _deferralRevisions.insert(task.transferId, revision);
    }
}

void StoredResumableTransferCoordinator::_deferUntilPeerReady(const ResumableTransferTask &task,
                                                              const std::optional<QString> &revision)
{
    _endDeferral(task.transferId);
    const std::optional<NearbyPeer> peer = _visiblePeerFor(task.peerDeviceId);
    if (peer && revision && peerRevision(*peer) == *revision && peer->availability != PeerAvailability::ready) {
        _deferredTransferIds.insert(task.transferId);
        _awaitingReadyTransferIds.insert(task.transferId);
        _deferralRevisions.insert(task.transferId, *revision);
    }
}

// --- the resumed send ---------------------------------------------------------------------------

QCoro::Task<void> StoredResumableTransferCoordinator::_resumeOutgoing(ResumableTransferTask task, NearbyPeer peer)
{
    const core::TaskScope::Token alive = _scope.token();
    // A resume that meets a coordinator gone away still gives back the restored source, ends
    // the history row, gives the task up when the failure asks for it and tells how it ended.
    const std::shared_ptr<NativeTransferPlatform> platform = _platform;
    const std::shared_ptr<ResumableTransferPresenter> presenter = _presenter;
    const std::shared_ptr<ResumableTransferStore> store = _store;
    const std::shared_ptr<ResumedSendHistory> history = _history;
    const std::shared_ptr<TransferSessionRepository> sessions = _sessions;
    const std::shared_ptr<PeerPresenceRepository> presence = _presence;
    const std::weak_ptr<ResumedSendObserver> resumedSendObserver = _resumedSendObserver;
    const auto closed = [] { return core::StateError(QStringLiteral("the resumable tasks closed during the resume")); };
    std::optional<TransferFile> file;
    std::optional<QString> historyId;
    std::exception_ptr failure;
    if (std::shared_ptr<ResumedSendObserver> observer = resumedSendObserver.lock())
        observer->resumedSendStarting(task, peer);
    try {
        TransferFile restored = co_await platform->restoreSourceForResume(task.transferId);
        file = restored;
        if (!alive)
            throw closed();
        historyId = co_await history->beginOutgoing(restored, peer, task.transferId, task.createdAt);
        if (!alive)
            throw closed();
        const bool isFolder = restored.kind == TransferSourceKind::folder;
        const std::optional<QString> fingerprint = isFolder ? folderManifestFingerprint(restored) : std::nullopt;
        if (restored.displayName != task.fileName || restored.sizeBytes != task.sizeBytes || isFolder != task.isFolder
            || restored.fileCount() != task.fileCount || restored.directoryCount() != task.directoryCount
            || fingerprint != task.sourceManifestFingerprint)
            throw sourceChanged();
        _activate(task.transferId, task.transferredBytes, peer);
        co_await presence->sendOffer(restored, peer);
        // The offer is out: the send goes on whether or not the coordinator is still there.
        if (std::shared_ptr<ResumedSendObserver> observer = resumedSendObserver.lock())
            observer->resumedSendOffered(task.transferId);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    const core::StartFailure parsed = core::StartFailure::read(failure);
    if (parsed.isPlatform()) {
        const QString code = parsed.code();
        core::FailedStartCleanup steps;
        if (file)
            steps.releaseToken = [sessions, restored = *file] { return _releaseRestoredSource(sessions, restored); };
        steps.discardHistory = [history, historyId] { return history->discard(historyId); };
        steps.finishHistory = [history, historyId, failure] { history->finishFailureFromError(historyId, failure); };
        steps.keepResumable = [this, alive, task, peer] {
            if (!alive)
                return;
            deactivate(task.transferId);
            _deferAfterFailedAttempt(task, peer);
            _schedulePeers(_latestPeers);
        };
        steps.abandonResumable = [this, alive, store, platform, transferId = task.transferId] {
            return alive ? abandon(transferId) : _discardAndRemove(store, platform, transferId, true);
        };
        co_await core::cleanUpFailedStart(parsed, std::move(steps));
        presenter->showResumeFailure(l10n::transferErrorMessage(code));
        if (std::shared_ptr<ResumedSendObserver> observer = resumedSendObserver.lock())
            observer->resumedSendFailed(task.transferId, code);
        co_return;
    }

    history->finishFailureFromError(historyId, failure);
    if (file)
        co_await _releaseRestoredSource(sessions, *file);
    if (alive) {
        deactivate(task.transferId);
        _deferAfterFailedAttempt(task, peer);
        _schedulePeers(_latestPeers);
    }
    qCWarning(lcResume).noquote() << QStringLiteral("[Resume] resuming failed unexpectedly transferId=%1 error=%2")
                                         .arg(task.transferId, core::describeException(failure));
    presenter->showResumeFailure(l10n::transferErrorMessage(QStringLiteral("internal")));
    if (std::shared_ptr<ResumedSendObserver> observer = resumedSendObserver.lock())
        observer->resumedSendFailed(task.transferId, QStringLiteral("internal"));
}

QCoro::Task<void> StoredResumableTransferCoordinator::_releaseRestoredSource(std::shared_ptr<TransferSessionRepository> sessions,
                                                                             TransferFile file)
{
    try {
        co_await sessions->releaseSource(std::move(file));
    } catch (...) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Resume] releasing the restored source failed error=%1")
                                          .arg(core::describeException(std::current_exception()));
    }
}

} // namespace wendro::peer_transfer
