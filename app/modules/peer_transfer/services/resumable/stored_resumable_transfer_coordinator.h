#pragma once

// Keeps the resumable task of every device-to-device transfer from its start to its end, and
// offers interrupted outgoing tasks again once their receiving device is nearby and ready.
//
// A task is made when a transfer begins (an outgoing one retains its source with the host so
// that it survives a restart) and becomes the active task; the shared session's snapshots save
// its progress every 16 MiB and at the end; it is discarded when the transfer completes, kept
// with a new seven-day expiry after a retryable failure, and abandoned (the host drops its
// partial data) otherwise. Tasks whose expiry has passed are abandoned at start and on every
// return to the foreground; after that first pruning the host also drops the partial data of
// every receive that no stored, unexpired incoming task can continue.
//
// Prompts run one at a time on their own serial chain. "Later", a failed resume attempt and a
// retryable failure while the device stays listed unchanged defer a task until the device's
// revision changes, it leaves the list, the application returns to the foreground or (after
// the retryable failure) the device is ready again. A resumed send restores the source from the
// host, checks it against the task and offers it again under the same transfer id.
//
// Everything runs on the UI thread; only the fingerprint of a large folder is computed on a
// one-shot worker. What it starts without awaiting belongs to its task scope: dispose waits for
// it (within the prompt wait limit), and a step that resumes once the coordinator is gone
// touches nothing of it; giving a task up (abandoning it, or discarding a completed one) and
// giving back a restored source still finish then.
#include "core/app_lifecycle.h"
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_presenter.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_store.h"
#include "modules/peer_transfer/services/resumable/resumed_send_history.h"
#include "modules/peer_transfer/services/resumable/resumed_send_observer.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

// The folder fingerprint of an outgoing folder task: 64 lower-case hexadecimal digits of the
// SHA-256 of the compact JSON array ["wend-folder-source-v1", [directories…], [path, size]…],
// directories and files in ascending UTF-16 order; none for a file. Paths and sizes only.
std::optional<QString> folderManifestFingerprint(const TransferFile &file);
// The same; for a folder of 512 files or more computed on a one-shot worker
// ("folder-manifest-fingerprint"), else at once.
QCoro::Task<std::optional<QString>> folderManifestFingerprintAsync(TransferFile file);
// The device's revision as unpadded URL-safe base64; only compared for equality.
QString peerRevision(const NearbyPeer &peer);

class StoredResumableTransferCoordinator final : public ResumableTransferCoordinator {
public:
    static constexpr std::int64_t kProgressSaveBytes = 16 * 1024 * 1024;
    static constexpr qint64 kLifetimeSeconds = 7 * 24 * 60 * 60;
    static constexpr qsizetype kBackgroundFingerprintFiles = 512;

    using Clock = core::WallClock;

    StoredResumableTransferCoordinator(std::shared_ptr<ResumableTransferStore> store,
                                       std::shared_ptr<NativeTransferPlatform> platform,
                                       std::shared_ptr<PeerPresenceRepository> presence,
                                       std::shared_ptr<TransferSessionRepository> sessions,
                                       std::shared_ptr<ResumableTransferPresenter> presenter,
                                       std::shared_ptr<ResumedSendHistory> history,
                                       std::shared_ptr<core::AppLifecycleSource> lifecycle,
                                       Clock clock = &core::systemTime);
    ~StoredResumableTransferCoordinator() override;

    // Who shows a resumed send from the press of Resume Sending to its outcome; held weakly,
    // and none shows nothing (the resumed send runs all the same).
    void setResumedSendObserver(std::weak_ptr<ResumedSendObserver> observer) { _resumedSendObserver = std::move(observer); }

    // Observes the lifecycle, follows nearby devices and snapshots, prunes expired tasks and
    // then has the host drop stale partial receives. Once only; nothing after dispose.
    void start();

    // The transfer controller's side.
    QCoro::Task<TransferFile> beginOutgoing(TransferFile file, NearbyPeer peer) override;
    QCoro::Task<void> abandon(std::optional<QString> transferId) override;

    // The incoming-offer coordinator's side (see ResumableTransferCoordinator for each).
    std::optional<ResumableTransferTask> incomingTaskFor(const IncomingTransferOffer &offer) const override;
    void activateIncomingResume(const ResumableTransferTask &task) override;
    QCoro::Task<void> beginIncoming(IncomingTransferOffer offer) override;
    void deactivate(const QString &transferId) override;

    // Only the return to the foreground counts: deferrals end, the prompts are looked at again
    // and expired tasks are pruned.
    void didChangeAppLifecycleState(core::AppLifecycleState state);

    // Stops following everything and waits (at most a few seconds) for the prompt chain and
    // everything else it started; stored tasks, the host's retained sources and an open prompt
    // stay as they are. Once only.
    QCoro::Task<void> dispose();

    // For tests and logs.
    std::optional<QString> activeTransferId() const { return _activeTransferId; }
    bool isDeferred(const QString &transferId) const { return _deferredTransferIds.contains(transferId); }
    // Completes once every queued prompt run has ended.
    QCoro::Task<void> promptsSettled() { return _promptQueue.idle(); }

private:
    void _activate(const QString &transferId, std::int64_t transferredBytes, const std::optional<NearbyPeer> &peer);
    void _clearActive();
    QCoro::Task<void> _applySnapshot(TransferSnapshot snapshot);
    static QCoro::Task<void> _discardNative(std::shared_ptr<NativeTransferPlatform> platform, QString transferId,
                                            bool deletePartial);
    // Drops the host's data of a task and then the stored task.
    static QCoro::Task<void> _discardAndRemove(std::shared_ptr<ResumableTransferStore> store,
                                               std::shared_ptr<NativeTransferPlatform> platform, QString transferId,
                                               bool deletePartial);
    QCoro::Task<void> _pruneExpired();
    QCoro::Task<void> _pruneThenDiscardStalePartials();
    QCoro::Task<void> _discardStalePartials();

    void _schedulePeers(QList<NearbyPeer> peers);
    QCoro::Task<void> _maybePrompt();
    void _endDeferral(const QString &transferId);
    void _deferForCurrentPeer(const ResumableTransferTask &task);
    void _deferAfterFailedAttempt(const ResumableTransferTask &task, const NearbyPeer &peer);
    void _deferUntilPeerReconnect(const ResumableTransferTask &task, const QString &revision);
    void _deferUntilPeerReady(const ResumableTransferTask &task, const std::optional<QString> &revision);
    std::optional<NearbyPeer> _visiblePeerFor(const QString &deviceId) const;
    std::optional<NearbyPeer> _readyPeerFor(const QString &deviceId) const;
    QCoro::Task<void> _resumeOutgoing(ResumableTransferTask task, NearbyPeer peer);
    static QCoro::Task<void> _releaseRestoredSource(std::shared_ptr<TransferSessionRepository> sessions, TransferFile file);

    QCoro::Task<void> _listenPeers();
    QCoro::Task<void> _listenSnapshots();
    QCoro::Task<void> _runPrompt();
    QDateTime _now() const { return _clock(); }

    std::shared_ptr<ResumableTransferStore> _store;
    std::shared_ptr<NativeTransferPlatform> _platform;
    std::shared_ptr<PeerPresenceRepository> _presence;
    std::shared_ptr<TransferSessionRepository> _sessions;
    std::shared_ptr<ResumableTransferPresenter> _presenter;
    std::shared_ptr<ResumedSendHistory> _history;
    std::shared_ptr<core::AppLifecycleSource> _lifecycle;
    std::weak_ptr<ResumedSendObserver> _resumedSendObserver;
    Clock _clock;
    QMetaObject::Connection _lifecycleConnection;

    bool _started = false;
    core::Subscription<QList<NearbyPeer>> _peersSubscription;
    core::Subscription<TransferSnapshot> _snapshotSubscription;
    QList<NearbyPeer> _latestPeers;
    QSet<QString> _deferredTransferIds;
    // Tasks being discarded or abandoned: no longer active, perhaps still stored until their
    // removal is written, and never to be offered for resuming.
    QSet<QString> _endingTransferIds;
    QSet<QString> _awaitingReadyTransferIds;
    QHash<QString, QString> _deferralRevisions;
    core::SerialChain _promptQueue;
    std::optional<QString> _activeTransferId;
    std::optional<QString> _activePeerRevision;
    std::int64_t _lastSavedBytes = 0;
    bool _prompting = false;
    bool _disposed = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
