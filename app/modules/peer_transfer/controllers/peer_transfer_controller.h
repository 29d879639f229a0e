#pragma once

// The one application-wide controller of device-to-device transfers. It keeps the state of the
// device-transfer page, the outgoing-transfer dialog, the nearby-device list and the Quick Text
// panel as observable values, follows every transfer snapshot of either direction and carries
// out the user's actions: choosing content, sending it to one ready nearby device (packing large
// folders first), cancelling and retrying, the receive switch and the device name. Quick Text
// is its own composer, which the controller owns and hands to the Quick Text panel.
//
// Every operation is a coroutine for C++ callers; the views call the `request…` slots, which
// start the same operation without waiting. Everything runs on the UI thread.
#include "core/service_registry.h"
#include "modules/peer_transfer/controllers/nearby_peer_list_model.h"
#include "modules/peer_transfer/controllers/quick_text_composer.h"
#include "modules/peer_transfer/controllers/transfer_speed_meter.h"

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
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/presence_lifecycle_control.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "modules/peer_transfer/controllers/outgoing_transfer_history.h"
#include "modules/peer_transfer/controllers/peer_transfer_clock.h"
#include "modules/peer_transfer/services/resumable/resumed_send_observer.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#endif

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::core {
class AppLifecycleSource;
enum class AppLifecycleState;
} // namespace wendro::core

namespace wendro::peer_transfer {

class PeerTransferController : public QObject, public core::LifecycleService, public ResumedSendObserver {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The device-transfer controller is made by the composition root")

    Q_PROPERTY(wendro::peer_transfer::NearbyPeerListModel *peers READ peersModel NOTIFY peersChanged)
    Q_PROPERTY(QVariant discoveryFailure READ discoveryFailureValue NOTIFY discoveryFailureChanged)
    Q_PROPERTY(QVariant selectedSource READ selectedSourceValue NOTIFY selectedSourceChanged)
    Q_PROPERTY(QString stage READ stageName NOTIFY stageChanged)
    Q_PROPERTY(QVariant failure READ failureValue NOTIFY failureChanged)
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
    // A folder with more files than this is packed into one archive before it is offered.
    static constexpr qint64 kDirectSendFileLimit = 300;
    static constexpr qint64 kProgressThrottleMicros = 100'000;
    static constexpr qint64 kReconnectWaitMicros = 30'000'000;
    static constexpr int kReconnectPollMs = 250;
    static constexpr int kSpeedSamplePeriodMs = 500;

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
    NearbyPeerListModel *peersModel() { return &_peersModel; }
#ifndef Q_MOC_RUN
    const QList<NearbyPeer> &peers() const { return _peersModel.peers(); }
    const std::optional<TransferFailure> &discoveryFailure() const { return _discoveryFailure; }
    const std::optional<TransferFile> &selectedSource() const { return _selectedSource; }
    PeerTransferStage stage() const { return _stage; }
    const std::optional<TransferFailure> &failure() const { return _failure; }
    const std::optional<QString> &expectedBlake3() const { return _expectedBlake3; }
    const std::optional<QString> &actualBlake3() const { return _actualBlake3; }
    const std::optional<QString> &currentFile() const { return _currentFile; }
    std::optional<double> bytesPerSecond() const { return _bytesPerSecond; }
    std::optional<double> preparationProgress() const { return _preparationProgress; }
#endif
    qint64 transferredBytes() const { return _transferredBytes; }
    qint64 totalBytes() const { return _totalBytes; }
    qint64 completedFiles() const { return _completedFiles; }
    qint64 totalFiles() const { return _totalFiles; }
    const QString &preparationMessage() const { return _preparationMessage; }
    bool preparingArchive() const { return _preparingArchive; }
    bool updatingDeviceAlias() const { return _updatingDeviceAlias; }
    QuickTextComposer *quickText() const { return _quickText.get(); }
    bool isClosed() const { return _closed; }
    bool isStarted() const { return _started; }
    bool receiveEnabled() const;
    bool presenceActive() const;
    QString deviceName() const;
    bool aliasIsCustom() const;

    // Derived predicates.
    bool isTransferActive() const;
    bool isReceivingActive() const;
    bool canRetry() const;
    bool canUpdateDeviceAlias() const;
    bool receiveSupported() const;
    bool isIntegrityVerified() const;
    double progress() const;

#ifndef Q_MOC_RUN
    // Content choice.
    QCoro::Task<void> pickFile();
    QCoro::Task<void> pickFolder();
    QCoro::Task<void> pickMedia();
    QCoro::Task<void> clearSelectedSource();
    // Outgoing transfer. Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<void> sendTo(NearbyPeer peer);
    QCoro::Task<void> cancel();
    QCoro::Task<void> retry();
    // Receive switch and device name.
    QCoro::Task<void> setReceiveEnabled(bool enabled);
    QCoro::Task<void> updateDeviceAlias(QString name);
    // Stops everything; only the first call does anything.
    QCoro::Task<void> close();
#endif

    // A send that the resumable transfer coordinator resumes is shown as the controller's own
    // send: its stage, progress, speed and outcome, with Cancel while it runs, but no Send Again
    // (the coordinator offers the task again when it can still go on).
#ifndef Q_MOC_RUN
    void resumedSendStarting(const ResumableTransferTask &task, const NearbyPeer &peer) override;
    void resumedSendOffered(const QString &transferId) override;
    void resumedSendFailed(const QString &transferId, const QString &code) override;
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
    QVariant discoveryFailureValue() const;
    QVariant selectedSourceValue() const;
    QString stageName() const;
    QVariant failureValue() const;
    QVariant expectedBlake3Value() const;
    QVariant actualBlake3Value() const;
    QVariant currentFileValue() const;
    QVariant bytesPerSecondValue() const;
    QVariant preparationProgressValue() const;

#ifndef Q_MOC_RUN
    // Writes a value and announces it, only when it changed.
    template<typename T>
    void assign(T &field, T value, void (PeerTransferController::*changed)());
    void setDiscoveryFailure(std::optional<TransferFailure> value);
    void setFailure(std::optional<TransferFailure> value);
    void setSelectedSource(std::optional<TransferFile> value);
    void setStage(PeerTransferStage value);
    void setTransferredBytes(qint64 value);
    void setTotalBytes(qint64 value);
    void setExpectedBlake3(std::optional<QString> value);
    void setActualBlake3(std::optional<QString> value);
    void setCurrentFile(std::optional<QString> value);
    void setCompletedFiles(qint64 value);
    void setTotalFiles(qint64 value);
    void setBytesPerSecond(std::optional<double> value);
    void setPreparationProgress(std::optional<double> value);
    void setPreparationMessage(QString value);
    void setPreparingArchive(bool value);
    void setUpdatingDeviceAlias(bool value);
    // Private flags that the derived predicates read.
    void setFlag(bool &flag, bool value);

    // Whether `serial` still names the selection as it was when it was read.
    bool isSameSelection(quint64 serial) const { return _selectedSource.has_value() && serial == _selectionSerial; }

    // Start-up, lifecycle and browsing.
    QCoro::Task<void> listenToPeers();
    QCoro::Task<void> listenToSnapshots();
    QCoro::Task<void> _startBrowsing();
    void didChangeAppLifecycleState(core::AppLifecycleState state);
    QCoro::Task<void> _resumeAfterForeground();
    QCoro::Task<void> _refreshBrowsing();
    QCoro::Task<void> _refreshBrowsingAfterOffer();
    static TransferFailure _failureFromError(std::exception_ptr error);
    void applyPeers(QList<NearbyPeer> peers);

    // Progress and results.
    void _applySnapshot(const TransferSnapshot &snapshot);
    void _fail(const QString &code, const std::optional<QString> &message = std::nullopt, bool retryable = false);
    void _startSpeedSampling();
    void _stopSpeedSampling();
    void speedTick();

    // Content choice.
    QCoro::Task<void> _pickSource(std::function<QCoro::Task<std::optional<TransferFile>>()> pick, QString fallbackCode);
    QCoro::Task<void> _claimSharedFiles();
    QCoro::Task<void> releaseLogged(TransferFile file);
    void adoptSource(const TransferFile &file);

    // Outgoing transfer.
    bool _isCurrentOperation(quint64 ticket) const;
    static bool _requiresZip64BeforeSending(const TransferFile &file);
    std::optional<NearbyPeer> _currentReadyPeer(const QString &deviceId) const;
    QCoro::Task<TransferFile> _prepareZip64ForSend(TransferFile folder, quint64 ticket);
    QCoro::Task<NearbyPeer> _resolveReadyPeerForSend(NearbyPeer peer, quint64 ticket, bool packed);
    QCoro::Task<void> _releaseOriginalFolderSource(TransferFile folder);
    QCoro::Task<void> _releasePreparedArchiveSource(TransferFile archive);
    QCoro::Task<void> handleSendFailure(std::exception_ptr error, quint64 ticket, quint64 contentSerial);
    QCoro::Task<void> abandonResumable();
    core::FailedStartCleanup _failedSendCleanup(std::exception_ptr error);

    void runDetached(QCoro::Task<void> task, const char *context);
    void runRequest(QCoro::Task<void> task, const QString &what);
    // Starts a view's request and gives its number (see requestFinished).
    int startRequest(QCoro::Task<void> task, QString what);
#endif

#ifndef Q_MOC_RUN
    Dependencies _deps;
    std::shared_ptr<PeerTransferClock> _clock;

    NearbyPeerListModel _peersModel;
    // Made after the nearby list it reads, and gone before it.
    std::unique_ptr<QuickTextComposer> _quickText;
    std::optional<TransferFailure> _discoveryFailure;
    std::optional<TransferFile> _selectedSource;
    // Bumped at every assignment of a source, so that "the very same selection" is an identity.
    quint64 _selectionSerial = 0;
    PeerTransferStage _stage = PeerTransferStage::idle;
    std::optional<TransferFailure> _failure;
    std::optional<QString> _expectedBlake3;
    std::optional<QString> _actualBlake3;
    std::optional<QString> _currentFile;
    std::optional<double> _bytesPerSecond;
    std::optional<double> _preparationProgress;

    core::Subscription<TransferSnapshot> _transferSubscription;
    core::Subscription<QList<NearbyPeer>> _peersSubscription;

    std::unique_ptr<QObject> _speedTimer;
    TransferSpeedMeter _speedMeter;

    std::optional<channel::OneShotEvent> _sendDone;
    quint64 _sendDoneSerial = 0;
    core::SerialChain _browseQueue;
    core::TicketCounter _sendOperation;
    core::TicketCounter _pickOperation;
    std::optional<NearbyPeer> _lastTarget;
    std::optional<QString> _historyId;
    std::optional<QString> _resumableTransferId;
    // The resumed send being shown, until the engine took its offer or it failed.
    std::optional<QString> _resumedTransferId;
    // A resumed send cancelled before the engine took its offer: once it does, its session is
    // cancelled.
    std::optional<QString> _cancelledResumedTransferId;
#endif
    qint64 _transferredBytes = 0;
    qint64 _totalBytes = 0;
    qint64 _completedFiles = 0;
    qint64 _totalFiles = 0;
    QString _preparationMessage;
    bool _preparingArchive = false;
    bool _updatingDeviceAlias = false;

    bool _started = false;
    bool _closed = false;
    bool _offering = false;
    bool _sessionActive = false;
    bool _retryAllowed = false;
    // The coordinator's resumed offer is out and shown here.
    bool _resumedOffering = false;
    // The next progress of a resumed transfer is the prefix the receiver already holds; the
    // speed is measured from there.
    bool _resumeBaselinePending = false;
    bool _picking = false;
    bool _claimingSharedFiles = false;
    int _lastRequest = 0;
    QMetaObject::Connection _lifecycleConnection;
    QMetaObject::Connection _sharedFileConnection;
};

} // namespace wendro::peer_transfer
