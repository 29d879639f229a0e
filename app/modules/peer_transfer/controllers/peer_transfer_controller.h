#pragma once

// The one application-wide controller of device-to-device transfers. It keeps the state of the
// device-transfer page, the outgoing-transfer dialog, the nearby-device list and the Quick Text
// panel as observable values, follows every transfer snapshot of either direction and carries
// out the user's actions: choosing content, sending it to one ready nearby device (packing large
// folders first), cancelling and retrying, the receive switch and the device name. Quick Text
// is its own composer, which the controller owns and hands to the Quick Text panel.
//
// Every operation is a coroutine for C++ callers; the views call the `request…` slots, which
// start the same operation without waiting. Everything runs on the UI thread. The content to send
// is chosen by its SendContentChoice and the nearby devices, the receive switch and the device
// name are its DevicePresence's; it shows the values of both as its own. A large folder is
// packed, and its device awaited, by its FolderSendPacking; a send the resumable transfer
// coordinator resumes is followed by its ResumedSendFollower and shown as its own; the speed
// shown is sampled by its TransferSpeedSampling.
#include "core/service_registry.h"
#include "modules/peer_transfer/controllers/device_presence.h"
#include "modules/peer_transfer/controllers/nearby_peer_list_model.h"
#include "modules/peer_transfer/controllers/quick_text_composer.h"
#include "modules/peer_transfer/controllers/resumed_send_follower.h"
#include "modules/peer_transfer/controllers/send_content_choice.h"
#include "modules/peer_transfer/controllers/send_source_value.h"
#include "modules/peer_transfer/controllers/transfer_failure_value.h"
#include "modules/peer_transfer/controllers/transfer_speed_sampling.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#include "core/app_lifecycle.h"
#include "core/serial_chain.h"
#include "core/start_failure.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/presence_lifecycle_control.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "modules/peer_transfer/controllers/folder_send_packing.h"
#include "modules/peer_transfer/controllers/outgoing_transfer_history.h"
#include "modules/peer_transfer/controllers/peer_transfer_clock.h"
#include "modules/peer_transfer/controllers/transfer_progress.h"
#include "modules/peer_transfer/services/resumable/resumed_send_observer.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#endif

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendro::core {
class AppLifecycleSource;
enum class AppLifecycleState;
} // namespace wendro::core

namespace wendro::peer_transfer {

class PeerTransferController : public QObject,
                               public core::LifecycleService,
                               public ResumedSendObserver,
                               private SendContentHost,
                               private DevicePresenceHost,
                               private FolderSendPackingHost,
                               private ResumedSendHost {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The device-transfer controller is made by the composition root")

    Q_PROPERTY(wendro::peer_transfer::NearbyPeerListModel *peers READ peersModel NOTIFY peersChanged)
    Q_PROPERTY(wendro::peer_transfer::TransferFailureValue discoveryFailure READ discoveryFailureValue NOTIFY discoveryFailureChanged)
    Q_PROPERTY(wendro::peer_transfer::SendSourceValue selectedSource READ selectedSourceValue NOTIFY selectedSourceChanged)
    Q_PROPERTY(QString stage READ stageName NOTIFY stageChanged)
    // The stage last reported by the engine belongs to this device's own send (not a receive).
    Q_PROPERTY(bool stageIsOwnSend READ stageIsOwnSend NOTIFY stageChanged)
    Q_PROPERTY(wendro::peer_transfer::TransferFailureValue failure READ failureValue NOTIFY failureChanged)
    // The QVariant values below (digests, current file, speed, preparation progress) are a
    // text or a number, or undefined while unknown.
    Q_PROPERTY(qint64 transferredBytes READ transferredBytes NOTIFY transferredBytesChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY totalBytesChanged)
    Q_PROPERTY(QVariant expectedBlake3 READ expectedBlake3Value NOTIFY expectedBlake3Changed)
    Q_PROPERTY(QVariant actualBlake3 READ actualBlake3Value NOTIFY actualBlake3Changed)
    Q_PROPERTY(QVariant currentFile READ currentFileValue NOTIFY currentFileChanged)
    Q_PROPERTY(qint64 completedFiles READ completedFiles NOTIFY completedFilesChanged)
    Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY totalFilesChanged)
    Q_PROPERTY(QVariant bytesPerSecond READ bytesPerSecondValue NOTIFY bytesPerSecondChanged)
    Q_PROPERTY(QVariant preparationProgress READ preparationProgressValue NOTIFY preparationProgressChanged)
    Q_PROPERTY(QString preparationMessage READ preparationMessage NOTIFY preparationMessageChanged)
    Q_PROPERTY(bool preparingArchive READ preparingArchive NOTIFY preparingArchiveChanged)
    Q_PROPERTY(bool updatingDeviceAlias READ updatingDeviceAlias NOTIFY updatingDeviceAliasChanged)
    Q_PROPERTY(wendro::peer_transfer::QuickTextComposer *quickText READ quickText CONSTANT)
    // The presence lifecycle's values, mirrored for the page.
    Q_PROPERTY(bool receiveEnabled READ receiveEnabled NOTIFY presenceStateChanged)
    Q_PROPERTY(bool presenceActive READ presenceActive NOTIFY presenceStateChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY presenceStateChanged)
    Q_PROPERTY(bool aliasIsCustom READ aliasIsCustom NOTIFY presenceStateChanged)

    // Derived predicates, computed on every read; derivedStateChanged tells that one may differ.
    Q_PROPERTY(bool isTransferActive READ isTransferActive NOTIFY derivedStateChanged)
    Q_PROPERTY(bool isReceivingActive READ isReceivingActive NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY derivedStateChanged)
    Q_PROPERTY(bool canUpdateDeviceAlias READ canUpdateDeviceAlias NOTIFY derivedStateChanged)
    Q_PROPERTY(bool receiveSupported READ receiveSupported CONSTANT)
    Q_PROPERTY(bool isIntegrityVerified READ isIntegrityVerified NOTIFY derivedStateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY derivedStateChanged)

public:
    static constexpr qint64 kProgressThrottleMicros = FolderSendPacking::kProgressThrottleMicros;
    static constexpr qint64 kReconnectWaitMicros = FolderSendPacking::kReconnectWaitMicros;
    static constexpr int kReconnectPollMs = FolderSendPacking::kReconnectPollMs;
    static constexpr int kSpeedSamplePeriodMs = TransferSpeedSampling::kSamplePeriodMs;

#ifndef Q_MOC_RUN
    // The optional collaborators may be null; every step that needs an absent one is skipped.
    struct Dependencies {
        std::shared_ptr<NativeFilePicker> filePicker;
        std::shared_ptr<PeerPresenceRepository> presenceRepository;
        std::shared_ptr<PresenceLifecycleControl> presenceLifecycle;
        std::shared_ptr<TransferSessionRepository> sessionRepository;
        std::shared_ptr<FolderArchiver> folderArchiveRepository;
        std::shared_ptr<OutgoingTransferHistory> historyTracker;
        std::shared_ptr<ResumableTransferCoordinator> resumableCoordinator;
        std::shared_ptr<SharedFileCoordinator> sharedFileCoordinator;
        std::shared_ptr<device_groups::DeviceGroupRepository> deviceGroupRepository;
        // Defaults: the application's lifecycle and the steady clock.
        std::shared_ptr<core::AppLifecycleSource> appLifecycle;
        std::shared_ptr<PeerTransferClock> clock;
    };

    explicit PeerTransferController(Dependencies dependencies, QObject *parent = nullptr);
#endif
    ~PeerTransferController() override;

    // The start hook, run once by the registry at registration.
    void onStart() override;
    QCoro::Task<void> onClose() override;

    // Observable state.
    NearbyPeerListModel *peersModel() { return _presence.peersModel(); }
#ifndef Q_MOC_RUN
    const QList<NearbyPeer> &peers() const { return _presence.peers(); }
    const std::optional<TransferFailure> &discoveryFailure() const { return _presence.discoveryFailure(); }
    const std::optional<TransferFile> &selectedSource() const { return _content.selectedSource(); }
    PeerTransferStage stage() const override { return _stage; }
    const std::optional<TransferFailure> &failure() const { return _failure; }
    const std::optional<QString> &expectedBlake3() const { return _progress.expectedBlake3; }
    const std::optional<QString> &actualBlake3() const { return _progress.actualBlake3; }
    const std::optional<QString> &currentFile() const { return _progress.currentFile; }
    std::optional<double> bytesPerSecond() const { return _speed.bytesPerSecond(); }
    std::optional<double> preparationProgress() const { return _content.preparationProgress(); }
#endif
    qint64 transferredBytes() const { return _progress.transferredBytes; }
    qint64 totalBytes() const { return _progress.totalBytes; }
    qint64 completedFiles() const { return _progress.completedFiles; }
    qint64 totalFiles() const { return _progress.totalFiles; }
    const QString &preparationMessage() const { return _content.preparationMessage(); }
    bool preparingArchive() const { return _sendPhase == SendPhase::preparing; }
    bool updatingDeviceAlias() const { return _presence.updatingDeviceAlias(); }
    QuickTextComposer *quickText() const { return _quickText.get(); }
    bool isClosed() const override { return _closed; }
    bool isStarted() const { return _started; }
    bool receiveEnabled() const;
    bool presenceActive() const;
    QString deviceName() const;
    bool aliasIsCustom() const;

    // Derived predicates.
    bool isTransferActive() const override;
    bool isReceivingActive() const override;
    bool canRetry() const;
    bool canUpdateDeviceAlias() const override;
    bool receiveSupported() const;
    bool isIntegrityVerified() const;
    double progress() const;

#ifndef Q_MOC_RUN
    // Content choice.
    QCoro::Task<void> pickFile() { return _content.pickFile(); }
    QCoro::Task<void> pickFolder() { return _content.pickFolder(); }
    QCoro::Task<void> pickMedia() { return _content.pickMedia(); }
    QCoro::Task<void> clearSelectedSource() { return _content.clearSelectedSource(); }
    // Outgoing transfer. Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<void> sendTo(NearbyPeer peer);
    QCoro::Task<void> cancel();
    QCoro::Task<void> retry();
    // Receive switch and device name.
    QCoro::Task<void> setReceiveEnabled(bool enabled) { return _presence.setReceiveEnabled(enabled); }
    QCoro::Task<void> updateDeviceAlias(QString name) { return _presence.updateDeviceAlias(std::move(name)); }
    // Stops everything, and completes once the send, a cancel and every task started here have
    // ended; only the first call does anything.
    QCoro::Task<void> close();
#endif

    // A send that the resumable transfer coordinator resumes is shown as the controller's own
    // send: its stage, progress, speed and outcome, with Cancel while it runs, but no Send Again
    // (the coordinator offers the task again when it can still go on).
#ifndef Q_MOC_RUN
    void resumedSendStarting(const ResumableTransferTask &task, const NearbyPeer &peer) override
    {
        _resumed.starting(task, peer);
    }
    void resumedSendOffered(const QString &transferId) override { _resumed.offered(transferId); }
    void resumedSendFailed(const QString &transferId, const QString &code) override { _resumed.failed(transferId, code); }
#endif

    // The device-name rules' message for this text (trimmed first), or an empty text when the
    // name is acceptable.
    Q_INVOKABLE QString deviceAliasError(const QString &name) const;

    // The views' entry points: each starts the operation above without waiting for it. Those
    // that return a number report the end of their operation, whatever its outcome, through
    // requestFinished with that number, always on a later turn of the event loop.
    Q_INVOKABLE void requestPickFile();
    Q_INVOKABLE void requestPickFolder();
    Q_INVOKABLE void requestPickMedia();
    Q_INVOKABLE void requestClearSelectedSource();
    // The listed device with this id; an id that is not listed is ignored (and reported ended).
    Q_INVOKABLE int requestSendTo(const QString &deviceId);
    // The listed device with this id as it is listed now, kept by the outgoing dialog from the
    // tap on; undefined for a device that is not listed.
    Q_INVOKABLE QVariant tappedPeer(const QString &deviceId) const;
    // Sends to the device as it was tapped (a value of tappedPeer): one that turned busy or left
    // since then fails as unavailable, and can be retried. Anything else is ignored.
    Q_INVOKABLE int requestSendToTapped(const QVariant &peer);
    Q_INVOKABLE int requestCancel();
    Q_INVOKABLE int requestRetry();
    Q_INVOKABLE void requestSetReceiveEnabled(bool enabled);
    Q_INVOKABLE void requestUpdateDeviceAlias(const QString &name);

Q_SIGNALS:
    void peersChanged();
    void discoveryFailureChanged();
    void selectedSourceChanged();
    void stageChanged();
    void failureChanged();
    void transferredBytesChanged();
    void totalBytesChanged();
    void expectedBlake3Changed();
    void actualBlake3Changed();
    void currentFileChanged();
    void completedFilesChanged();
    void totalFilesChanged();
    void bytesPerSecondChanged();
    void preparationProgressChanged();
    void preparationMessageChanged();
    void preparingArchiveChanged();
    void updatingDeviceAliasChanged();
    void derivedStateChanged();
    void presenceStateChanged();
    void requestFinished(int request);
    // A resumed send started: the outgoing dialog's properties for it (peerId, peerName,
    // peerPlatform, source with displayName, sizeBytes and isFolder, resumed true).
    void resumedSendStarted(const QVariantMap &dialog);

private:
    TransferFailureValue discoveryFailureValue() const;
    SendSourceValue selectedSourceValue() const;
    QString stageName() const;
    bool stageIsOwnSend() const { return _stageIsOwnSend; }
    TransferFailureValue failureValue() const;
    QVariant expectedBlake3Value() const;
    QVariant actualBlake3Value() const;
    QVariant currentFileValue() const;
    QVariant bytesPerSecondValue() const;
    QVariant preparationProgressValue() const;

#ifndef Q_MOC_RUN
    // Writes a value and announces it, only when it changed.
    template<typename T>
    void assign(T &field, T value, void (PeerTransferController::*changed)());
    void setFailure(std::optional<TransferFailure> value);
    void setStage(PeerTransferStage value);
    // The one writer of the progress: announces each field that changed.
    void _showProgress(TransferProgress next);
    // The one reset: progress starts anew at `start` and the speed is measured again.
    void _restartProgress(TransferProgress start);

    // Where the send shown here stands, and what moves it:
    //   idle ── a large folder is packed first ──▶ preparing
    //   idle, preparing ── the device is ready ──▶ offering
    //   idle ── the coordinator resumes a send ──▶ resumedOffering
    //   offering, resumedOffering ── the offer is taken ──▶ session (idle when its snapshots
    //       ended it already)
    //   session ── a terminal snapshot, or a cancel the engine carried out ──▶ idle
    //   idle, preparing, offering ── the start failed and may be sent again ──▶ retryable;
    //       any other failure, and every cancel ──▶ idle
    //   resumedOffering ── it failed or was cancelled ──▶ idle
    //   retryable ── new content, a new send, a resumed send or an incoming transfer ──▶ idle
    //   close: a session or a resumed offer ends by itself; any other phase ──▶ idle
    // A send starts from idle or retryable only. Picking content is not a phase: the picker may
    // be open beside a resumed send.
    enum class SendPhase { idle, preparing, offering, resumedOffering, session, retryable };
    // The one writer of the phase; announces preparingArchive and the derived predicates.
    void _enterSendPhase(SendPhase next);
    // retryable ──▶ idle: Send Again is no longer offered.
    void _withdrawRetry();
    // offering or resumedOffering ──▶ session, or idle when its snapshots already ended it.
    void _offerTaken();
    // session ──▶ idle.
    void _endSession();

    // Start-up.
    QCoro::Task<void> listenToSnapshots();

    // Progress and results.
    void _applySnapshot(const TransferSnapshot &snapshot);
    void _fail(const QString &code, const std::optional<QString> &message = std::nullopt, bool retryable = false);

    // What the content choice asks of the transfer (SendContentHost).
    bool isContentInUse() const override;
    void forgetLastSend() override;
    void showChoiceStage(PeerTransferStage stage) override;
    void contentAdopted(const TransferFile &content) override;
    void contentRemoved() override;
    void contentFailed(const QString &code, const QString &message, const channel::ChannelMap &details = {}) override;
    // What the receive switch asks of the transfer (DevicePresenceHost).
    void receiveSwitchFailed(const QString &code, const QString &message, bool retryable) override;

    // What packing a folder asks of the send (FolderSendPackingHost).
    bool isCurrentSend(quint64 ticket) const override;
    void packingStarted() override;
    void archiveSelected(const TransferFile &archive) override;

    // What a resumed send asks of the transfer (ResumedSendHost).
    void showResumedSend(const ResumableTransferTask &task) override;
    void resumedOfferTaken() override;
    void resumedSendEnded(const QString &code) override;

    // Outgoing transfer.
    QCoro::Task<void> handleSendFailure(std::exception_ptr error, quint64 ticket, quint64 contentSerial);
    QCoro::Task<void> abandonResumable();
    core::FailedStartCleanup _failedSendCleanup(std::exception_ptr error);

    // What a send began that is still to give up when it ends after its controller is gone: the
    // resumable task and the history row, with the services that hold them.
    struct OrphanedSend {
        std::shared_ptr<OutgoingTransferHistory> history;
        std::shared_ptr<ResumableTransferCoordinator> resumable;
        std::optional<QString> historyId;
        std::optional<QString> transferId;
    };
    // Nobody shows, retries or follows such a send: a failed one is cleaned up as a failed start
    // is, any other is given up as close() gives up an offer it cancels.
    static QCoro::Task<void> giveUpOrphanedSend(OrphanedSend send, std::exception_ptr failure);
    static QCoro::Task<void> abandonTask(std::shared_ptr<ResumableTransferCoordinator> resumable,
                                         std::optional<QString> transferId);

    // One send under way, handed from one of sendTo's steps to the next.
    struct SendRun {
        quint64 ticket = 0;
        // The device chosen, then the same device as it was when ready.
        NearbyPeer peer;
        // The selection, then the archive packed from it, then the copy with its transfer id.
        TransferFile content;
        bool packing = false;
        // The serial of the selection that the send content is; a packed archive gets its own.
        quint64 contentSerial = 0;
        qint64 startedAt = 0;
        OrphanedSend orphan;
        qint64 elapsedMs(const PeerTransferClock &clock) const;
    };
    // sendTo's steps; those that may end the send answer whether it goes on. `run` by reference:
    // it lives in sendTo's frame, which awaits each step at once.
    void _beginSend(SendRun &run, NearbyPeer peer);
    QCoro::Task<bool> _readyContentAndDevice(SendRun &run);
    // The resumable task and the history row.
    QCoro::Task<bool> _recordSend(SendRun &run);
    QCoro::Task<void> _offerContent(SendRun &run);
    // cancel()'s steps: of a send still packing its folder, of an offer not yet answered, and
    // what every cancel of a send past its offer ends with.
    QCoro::Task<void> _cancelPreparation();
    QCoro::Task<bool> _withdrawOffer(std::shared_ptr<PeerPresenceRepository> presence,
                                     std::shared_ptr<TransferSessionRepository> sessions, quint64 rememberedSerial,
                                     bool hadSelection);
    QCoro::Task<void> _endCancelledSend(quint64 ticket);

    // Ends the tokens of the controller's and its parts' coroutines, and completes once every
    // task any of them started has ended.
    QCoro::Task<void> closeTasks();
    void spawnDetached(QCoro::Task<void> task, const char *context);
    void runRequest(QCoro::Task<void> task, const QString &what);
    // Starts a view's request and gives its number (see requestFinished).
    int startRequest(QCoro::Task<void> task, QString what);
#endif

#ifndef Q_MOC_RUN
    Dependencies _deps;
    std::shared_ptr<PeerTransferClock> _clock;
    SendContentChoice _content;
    DevicePresence _presence;
    FolderSendPacking _packing;
    ResumedSendFollower _resumed;
    TransferSpeedSampling _speed;
    // Made after the nearby list it reads, and gone before it.
    std::unique_ptr<QuickTextComposer> _quickText;

    PeerTransferStage _stage = PeerTransferStage::idle;
    bool _stageIsOwnSend = false;
    std::optional<TransferFailure> _failure;

    core::Subscription<TransferSnapshot> _transferSubscription;

    std::optional<channel::OneShotEvent> _sendDone;
    quint64 _sendDoneSerial = 0;
    // The cancels under way, by number, each set when it ends: close() waits for them.
    std::map<quint64, channel::OneShotEvent> _runningCancels;
    quint64 _cancelSerial = 0;
    // The send operation's ticket when close() came: a cancel that held it still gives up what
    // the cancelled send began.
    quint64 _ticketAtClose = 0;
    core::TicketCounter _sendOperation;
    std::optional<NearbyPeer> _lastTarget;
    std::optional<QString> _historyId;
    std::optional<QString> _resumableTransferId;
    TransferProgress _progress;

    // Every coroutine started here is spawned in `_scope` and looks at its token after every
    // resumption; close() closes it, the destructor ends it.
    core::TaskScope _scope;
    // Ended only by the destructor: what must still happen after close() (a request's end is
    // reported, close() itself goes on) asks this one whether the controller is still there.
    core::TaskScope _lifetime;
#endif

    bool _started = false;
    bool _closed = false;
    // The engine's answer to an offer ended the send before the offer's own last snapshot
    // arrived: that snapshot tells nothing new and must not replace the outcome shown.
    bool _offerEndSnapshotDue = false;
    SendPhase _sendPhase = SendPhase::idle;
    int _lastRequest = 0;
};

} // namespace wendro::peer_transfer
