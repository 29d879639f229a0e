#include "app_binding.h"

#include "core/database/database_worker.h"
#include "core/errors.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/engine_peer_presence_repository.h"
#include "infrastructure/presence/native_transfer_presence_activity.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/presence/quick_text_coordinator.h"
#include "infrastructure/screen_awake/native_transfer_screen_awake.h"
#include "infrastructure/screen_awake/transfer_screen_awake_coordinator.h"
#include "infrastructure/transfer/engine_transfer_session_repository.h"
#include "infrastructure/transfer/generated_engine_transfer_bridge.h"
#include "infrastructure/transfer/method_channel_lan_share_native_source_reader.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "l10n/app_locale_controller.h"
#include "modules/device_groups/services/device_directory_coordinator.h"
#include "modules/device_groups/services/sqlite_device_group_repository.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "modules/lan_share/controllers/lan_share_controller.h"
#include "modules/peer_transfer/controllers/outgoing_transfer_history.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/dialog_incoming_transfer_presenter.h"
#include "modules/peer_transfer/services/dialog_resumable_transfer_presenter.h"
#include "modules/peer_transfer/services/incoming_transfer_coordinator.h"
#include "modules/peer_transfer/services/incoming_transfer_history.h"
#include "modules/peer_transfer/services/method_channel_shared_file_inbox.h"
#include "modules/peer_transfer/services/navigator_dialog_host.h"
#include "modules/peer_transfer/services/quick_incoming_transfer_dialog_host.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_store.h"
#include "modules/peer_transfer/services/resumable/stored_resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#include "root/custom_toast_presenter.h"

namespace wendro::shell {

namespace {

QCoro::Task<std::optional<network::LanNetworkInterface>>
preferredInterfaceOf(std::shared_ptr<network::NetworkInterfaceService> service)
{
    if (!service)
        co_return std::nullopt;
    co_await service->refresh();
    std::optional<network::LanNetworkInterface> chosen = service->effectiveInterface();
    co_return chosen;
}

// One shutdown step: the kept service's dispose, or a state error when the root stopped before
// making the service.
template<typename T>
QCoro::Task<void> disposeKept(std::shared_ptr<T> service, QString name)
{
    if (!service)
        throw core::StateError(name + QStringLiteral(" not initialised"));
    co_await service->dispose();
}

constexpr const char *kOutgoingTransferDialogUrl = "qrc:/Wendro/PeerTransfer/widgets/OutgoingTransferDialog.qml";

// The history records of the transfer controller, the incoming-offer coordinator and resumed
// sends (with the first attempt's start time), all written by the history tracker.
class HistoryThroughTracker final : public peer_transfer::OutgoingTransferHistory,
                                    public peer_transfer::IncomingTransferHistory,
                                    public peer_transfer::ResumedSendHistory {
public:
    explicit HistoryThroughTracker(std::shared_ptr<history::PeerTransferHistoryTracker> tracker)
        : _tracker(std::move(tracker))
    {
    }
    QCoro::Task<QString> beginOutgoing(peer_transfer::TransferFile file, peer_transfer::NearbyPeer peer,
                                       std::optional<QString> transferId) override
    {
        return _tracker->beginOutgoing(std::move(file), std::move(peer), std::move(transferId));
    }
    QCoro::Task<QString> beginOutgoing(peer_transfer::TransferFile file, peer_transfer::NearbyPeer peer, QString transferId,
                                       QDateTime startedAt) override
    {
        return _tracker->beginOutgoing(std::move(file), std::move(peer), std::move(transferId), std::move(startedAt));
    }
    QCoro::Task<QString> beginIncoming(peer_transfer::IncomingTransferOffer offer,
                                       std::optional<QDateTime> startedAt) override
    {
        return _tracker->beginIncoming(std::move(offer), std::move(startedAt));
    }
    void finishFailure(std::optional<QString> historyId, QString code, std::optional<QString> message) override
    {
        _tracker->finishFailure(std::move(historyId), std::move(code), std::move(message));
    }
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        _tracker->finishFailureFromError(std::move(historyId), std::move(error));
    }
    void recordExpiredOffer(peer_transfer::IncomingTransferOffer offer) override
    {
        _tracker->recordExpiredOffer(std::move(offer));
    }
    QCoro::Task<void> discard(std::optional<QString> historyId) override
    {
        return _tracker->discard(std::move(historyId));
    }

private:
    std::shared_ptr<history::PeerTransferHistoryTracker> _tracker;
};

} // namespace

AppBinding::AppBinding(std::shared_ptr<core::PreferencesStore> preferences, channel::BinaryMessenger *messenger,
                       core::ServiceRegistry &registry, engine::EngineBridgeApi &engineApi)
    : _preferences(std::move(preferences)), _messenger(messenger), _registry(&registry), _engineApi(&engineApi)
{
    if (!_messenger) {
        _ownMessenger = std::make_unique<channel::InProcessMessenger>();
        _messenger = _ownMessenger.get();
    }
}

AppBinding::~AppBinding() = default;

// What the wiring steps below hand on to the ones after them.
struct AppBinding::Wiring {
    std::shared_ptr<peer_transfer::MethodChannelNativeTransferPlatform> client;
    std::shared_ptr<peer_transfer::NativeTransferPlatform> platform;
    std::shared_ptr<peer_transfer::GeneratedEngineTransferBridge> bridge;
    std::shared_ptr<peer_transfer::TransferSessionRepository> sessionRepository;
    std::shared_ptr<peer_transfer::PeerTrustStore> trustStore;
    std::shared_ptr<HistoryThroughTracker> historyRecords;
    std::shared_ptr<peer_transfer::NavigatorDialogHost> dialogs;
    std::shared_ptr<peer_transfer::StoredResumableTransferCoordinator> resumable;
    std::shared_ptr<peer_transfer::ResumableTransferCoordinator> registeredResumable;
};

void AppBinding::dependencies()
{
    if (_ran)
        return;
    _ran = true;
    Wiring wiring;
    registerSettings();
    registerTransferChannels(wiring);
    registerStores();
    registerSessionFollowers(wiring);
    registerPresence(wiring);
    registerTransferCoordinators(wiring);
    registerPeerTransferController(wiring);
}

void AppBinding::registerSettings()
{
    // The preferences store that start-up loaded.
    _registry->put<core::PreferencesStore>(_preferences);

    // The language controller: the process-wide instance, unless one is registered already.
    if (!_registry->isRegistered<l10n::AppLocaleController>())
        _registry->put<l10n::AppLocaleController>(l10n::AppLocaleController::instance());

    // The network interface service; registering it subscribes to interface changes and
    // starts the first reading.
    _networkInterfaceService = _registry->put<network::NetworkInterfaceService>(
        std::make_shared<network::NetworkInterfaceService>(_preferences));
}

void AppBinding::registerTransferChannels(Wiring &wiring)
{
    using namespace peer_transfer;
    // The platform client is made before the picker, so that the picker can give back the token
    // of a description it refuses; it is registered after the picker.
    auto client = std::make_shared<MethodChannelNativeTransferPlatform>(*_messenger);
    wiring.client = client;

    // The file-picker client.
    _registry->put<NativeFilePicker>(std::make_shared<MethodChannelNativeFilePicker>(*_messenger, client.get()));
    // The platform client.
    std::shared_ptr<NativeTransferPlatform> platform = _registry->put<NativeTransferPlatform>(client);
    wiring.platform = platform;

    // Not registered: the transfer bridge, which owns the one transfer-session engine. Its
    // engine id is created for its first reader, never here.
    auto bridge = std::make_shared<GeneratedEngineTransferBridge>(*platform, *_engineApi);
    _transferBridge = bridge;
    wiring.bridge = bridge;

    // The transfer session repository over the bridge; it keeps the bridge (and the platform
    // the bridge talks to) alive for as long as anyone holds it.
    std::shared_ptr<TransferSessionRepository> sessionRepository(
        new EngineTransferSessionRepository(*bridge),
        [bridge, platform](EngineTransferSessionRepository *repository) { delete repository; });
    _transferSessionRepository = _registry->put<TransferSessionRepository>(sessionRepository);
    wiring.sessionRepository = _transferSessionRepository;

    // The folder ZIP64 builder.
    auto builder = _registry->put<FolderZip64Builder>(std::make_shared<FolderZip64Builder>(
        platform, std::make_shared<lan_share::MethodChannelLanShareNativeSourceReader>(*_messenger)));
    // The folder archive repository.
    _registry->put<FolderArchiveRepository>(std::make_shared<FolderArchiveRepository>(builder, platform, platform));
}

void AppBinding::registerStores()
{
    // The transfer history over its SQLite file, registered as the history repository. Its
    // statements run on the database worker that the device group database shares.
    _databaseWorker = std::make_shared<core::DatabaseWorker>();
    _transferHistoryRepository = _registry->put<history::TransferHistoryRepository>(
        std::make_shared<history::SqliteTransferHistoryRepository>(_databaseWorker));

    // The device directory over its SQLite file on the same worker, registered as the
    // device group repository; system clock, identities checked by the engine.
    engine::EngineBridgeApi *engineApi = _engineApi;
    _deviceGroupRepository = _registry->put<device_groups::DeviceGroupRepository>(
        std::make_shared<device_groups::SqliteDeviceGroupRepository>(
            _databaseWorker, [engineApi](QString deviceId, QByteArray publicKey) {
                return engineApi->verifyDeviceIdentity(std::move(deviceId), std::move(publicKey));
            }));
}

void AppBinding::registerSessionFollowers(Wiring &wiring)
{
    using namespace peer_transfer;
    const std::shared_ptr<TransferSessionRepository> sessionRepository = wiring.sessionRepository;
    const std::shared_ptr<NativeTransferPlatform> platform = wiring.platform;
    // The peer transfer history tracker over the history and the session's snapshots, with the
    // system clock; started before it is registered.
    auto historyTracker = std::make_shared<history::PeerTransferHistoryTracker>(_transferHistoryRepository, sessionRepository);
    historyTracker->start();
    _historyTracker = _registry->put<history::PeerTransferHistoryTracker>(historyTracker);

    // The screen-awake coordinator over the session's snapshots and the platform's
    // keep-awake switch.
    auto screenAwake = std::make_shared<TransferScreenAwakeCoordinator>(
        [sessionRepository] { return sessionRepository->watch(); }, std::make_shared<NativeTransferScreenAwake>(platform));
    screenAwake->start();
    _screenAwakeCoordinator = _registry->put<TransferScreenAwakeCoordinator>(screenAwake);

    // The shared-file inbox, a second client of the picker channel.
    auto inbox = _registry->put<SharedFileInbox>(std::make_shared<MethodChannelSharedFileInbox>(*_messenger, wiring.client.get()));
    // The shared-file coordinator; its start does nothing on this host. Replaced sources go
    // back to the host through the session repository.
    auto sharedFiles = std::make_shared<SharedFileCoordinator>(
        inbox, [sessionRepository](TransferFile file) { return sessionRepository->releaseSource(std::move(file)); });
    sharedFiles->start();
    _sharedFileCoordinator = _registry->put<SharedFileCoordinator>(sharedFiles);
}

void AppBinding::registerPresence(Wiring &wiring)
{
    using namespace peer_transfer;
    const std::shared_ptr<NativeTransferPlatform> platform = wiring.platform;
    const std::shared_ptr<GeneratedEngineTransferBridge> bridge = wiring.bridge;
    // The peer trust store.
    auto trustStore = _registry->put<PeerTrustStore>(std::make_shared<PeerTrustStore>(_preferences));
    wiring.trustStore = trustStore;

    // The presence repository. Its presence engines belong to the bridge's session engine,
    // whose pending id it reads when presence first starts.
    // Every start hands the engine the devices this one has exchanged with: the trust store's
    // and the members of the device groups.
    std::shared_ptr<network::NetworkInterfaceService> networkService = _networkInterfaceService;
    std::shared_ptr<device_groups::DeviceGroupRepository> groups = _deviceGroupRepository;
    _presenceRepository = _registry->put<PeerPresenceRepository>(std::make_shared<EnginePeerPresenceRepository>(
        [networkService] { return preferredInterfaceOf(networkService); }, platform,
        std::make_shared<NativeTransferPresenceActivity>(platform), [bridge] { return bridge->engineId(); },
        trustStore, *_engineApi, [groups] { return device_groups::groupMemberIds(groups); }));

    // The Quick Text coordinator: incoming texts go to the system clipboard, with a toast.
    auto quickText = std::make_shared<QuickTextCoordinator>(_presenceRepository, std::make_shared<GuiClipboardWriter>(),
                                                            std::make_shared<CustomToastPresenter>());
    quickText->start();
    _quickTextCoordinator = _registry->put<QuickTextCoordinator>(quickText);

    // The shutdown sequence exists from here on, before the presence lifecycle that runs it.
    buildShutdownSequence();

    // The presence lifecycle, which runs the shutdown sequence at the end. Registering it
    // loads the receive switch, observes the application lifecycle and network changes, and
    // asks for presence to start.
    _presenceLifecycle = _registry->put<PeerPresenceLifecycle>(std::make_shared<PeerPresenceLifecycle>(
        _presenceRepository, _preferences, disposeAllServicesFunction(), _networkInterfaceService));

    // The default destination repository; the folder panel counts as a foreground
    // operation of the presence lifecycle.
    _registry->put<DefaultDestinationRepository>(
        std::make_shared<DefaultDestinationRepository>(platform, _presenceLifecycle));

    // The device directory coordinator over the device group repository, the trust store
    // and the nearby devices of presence; started before it is registered.
    auto directory = std::make_shared<device_groups::DeviceDirectoryCoordinator>(_deviceGroupRepository, trustStore,
                                                                                 _presenceRepository);
    directory->start();
    _deviceDirectoryCoordinator = _registry->put<device_groups::DeviceDirectoryCoordinator>(directory);
}

void AppBinding::registerTransferCoordinators(Wiring &wiring)
{
    using namespace peer_transfer;
    const std::shared_ptr<NativeTransferPlatform> platform = wiring.platform;
    // One writer of history records for the transfer services below.
    auto historyRecords = std::make_shared<HistoryThroughTracker>(_historyTracker);
    wiring.historyRecords = historyRecords;

    // The navigation layer's dialogs; the root attaches its view once that is loaded.
    auto dialogs = _registry->put<NavigatorDialogHost>(std::make_shared<NavigatorDialogHost>());
    wiring.dialogs = dialogs;

    // The incoming-offer presenter: its dialog opens among the navigation layer's dialogs, and
    // the platform client asks the host for the user's attention while it shows.
    auto incomingPresenter = _registry->put<IncomingTransferPresenter>(std::make_shared<DialogIncomingTransferPresenter>(
        platform, std::make_shared<QuickIncomingTransferDialogHost>(dialogs)));

    // The resumable task store over the preferences; it reads the stored tasks at once.
    auto resumableStore = _registry->put<ResumableTransferStore>(std::make_shared<ResumableTransferStore>(_preferences));
    // The resume prompt as a dialog, registered as the resumable-transfer presenter.
    auto resumablePresenter = _registry->put<ResumableTransferPresenter>(
        std::make_shared<DialogResumableTransferPresenter>(dialogs));
    // The resumable transfer coordinator over the store, the platform, presence, the session's
    // snapshots, the prompt and the history tracker, following the application's lifecycle;
    // started before it is registered.
    auto resumable = std::make_shared<StoredResumableTransferCoordinator>(
        resumableStore, platform, _presenceRepository, _transferSessionRepository, resumablePresenter,
        historyRecords,
        std::make_shared<core::GuiApplicationLifecycleSource>());
    resumable->start();
    std::shared_ptr<ResumableTransferCoordinator> registeredResumable = _registry->put<ResumableTransferCoordinator>(resumable);
    _resumableTransferCoordinator = resumable;
    wiring.resumable = resumable;
    wiring.registeredResumable = registeredResumable;

    // The incoming-offer coordinator over presence, the receive folders, the trust store, the
    // presenter, the session, the history tracker and the resumable tasks; started before it
    // is registered.
    IncomingTransferCoordinator::Dependencies incomingDeps;
    incomingDeps.presence = _presenceRepository;
    incomingDeps.destinations = _registry->get<DefaultDestinationRepository>();
    incomingDeps.trustStore = wiring.trustStore;
    incomingDeps.presenter = incomingPresenter;
    incomingDeps.sessions = _transferSessionRepository;
    incomingDeps.history = historyRecords;
    incomingDeps.resumableTasks = registeredResumable;
    auto incoming = std::make_shared<IncomingTransferCoordinator>(std::move(incomingDeps));
    incoming->start();
    _incomingTransferCoordinator = _registry->put<IncomingTransferCoordinator>(incoming);
}

void AppBinding::registerPeerTransferController(const Wiring &wiring)
{
    using namespace peer_transfer;
    const std::shared_ptr<NavigatorDialogHost> &dialogs = wiring.dialogs;
    // The device-transfer controller, last of all. Registering it runs its start hook: it
    // subscribes to nearby peers and shared files and asks the lifecycle for presence again.
    PeerTransferController::Dependencies controllerDeps;
    controllerDeps.filePicker = _registry->get<NativeFilePicker>();
    controllerDeps.presenceRepository = _presenceRepository;
    controllerDeps.presenceLifecycle = _presenceLifecycle;
    controllerDeps.sessionRepository = _transferSessionRepository;
    controllerDeps.folderArchiveRepository = _registry->find<FolderArchiveRepository>();
    controllerDeps.sharedFileCoordinator = _sharedFileCoordinator;
    controllerDeps.historyTracker = wiring.historyRecords;
    controllerDeps.deviceGroupRepository = _deviceGroupRepository;
    controllerDeps.resumableCoordinator = wiring.registeredResumable;
    _peerTransferController = _registry->put<PeerTransferController>(std::shared_ptr<PeerTransferController>(
        new PeerTransferController(std::move(controllerDeps)), [](PeerTransferController *c) { c->deleteLater(); }));

    // A send resumed from the resume prompt is shown as the controller's own send, in the
    // outgoing-transfer dialog over whichever page is current; made once the controller shows
    // the resumed send, after the dialogs of ended sends gave way.
    wiring.resumable->setResumedSendObserver(std::shared_ptr<ResumedSendObserver>(_peerTransferController));
    PeerTransferController *controller = _peerTransferController.get();
    QObject::connect(
        controller, &PeerTransferController::resumedSendStarted, dialogs.get(),
        [dialogs = dialogs.get(), controller](QVariantMap properties) {
            properties.insert(QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller));
            dialogs->show(QUrl(QString::fromLatin1(kOutgoingTransferDialogUrl)), properties);
        },
        Qt::QueuedConnection);
}

QStringList AppBinding::shutdownSlotNames()
{
    return {
        QStringLiteral("PeerTransferController.close"),
        QStringLiteral("LanShareController.close"),
        QStringLiteral("DeviceDirectoryCoordinator.dispose"),
        QStringLiteral("SharedFileCoordinator.dispose"),
        QStringLiteral("QuickTextCoordinator.dispose"),
        QStringLiteral("IncomingTransferCoordinator.dispose"),
        QStringLiteral("ResumableTransferCoordinator.dispose"),
        QStringLiteral("PeerTransferHistoryTracker.dispose"),
        QStringLiteral("TransferScreenAwakeCoordinator.dispose"),
        QStringLiteral("TransferSessionRepository.dispose"),
        QStringLiteral("TransferHistoryRepository.dispose"),
        QStringLiteral("DeviceGroupRepository.dispose"),
    };
}

void AppBinding::registerShutdownStep(ShutdownStep step, core::ShutdownSequence::Run run)
{
    _shutdown.fill(static_cast<std::size_t>(step), std::move(run));
}

void AppBinding::buildShutdownSequence()
{
    if (_shutdownBuilt)
        return;
    _shutdownBuilt = true;
    // Each step reads its reference when it runs. A service that joins the root registers its
    // step here, in its own slot; the slots' order is the sequence's.
    using namespace peer_transfer;
    // The device-transfer controller closes before any service it uses is disposed; a root that
    // never made it has nothing to close.
    registerShutdownStep(ShutdownStep::peerTransferController, [this]() -> QCoro::Task<void> {
        if (std::shared_ptr<PeerTransferController> controller = _peerTransferController)
            co_await controller->close();
    });
    // The link-sharing controller is registered by its page's binding, so it may be missing.
    registerShutdownStep(ShutdownStep::lanShareController, [this]() -> QCoro::Task<void> {
        if (std::shared_ptr<lan_share::LanShareController> controller = _registry->find<lan_share::LanShareController>())
            co_await controller->close();
    });
    registerShutdownStep(ShutdownStep::deviceDirectoryCoordinator, [this] {
        return disposeKept(_deviceDirectoryCoordinator, QStringLiteral("DeviceDirectoryCoordinator"));
    });
    registerShutdownStep(ShutdownStep::sharedFileCoordinator, [this] {
        return disposeKept(_sharedFileCoordinator, QStringLiteral("SharedFileCoordinator"));
    });
    registerShutdownStep(ShutdownStep::quickTextCoordinator, [this] {
        return disposeKept(_quickTextCoordinator, QStringLiteral("QuickTextCoordinator"));
    });
    registerShutdownStep(ShutdownStep::incomingTransferCoordinator, [this] {
        return disposeKept(_incomingTransferCoordinator, QStringLiteral("IncomingTransferCoordinator"));
    });
    registerShutdownStep(ShutdownStep::resumableTransferCoordinator, [this] {
        return disposeKept(_resumableTransferCoordinator, QStringLiteral("ResumableTransferCoordinator"));
    });
    registerShutdownStep(ShutdownStep::historyTracker, [this] {
        return disposeKept(_historyTracker, QStringLiteral("PeerTransferHistoryTracker"));
    });
    registerShutdownStep(ShutdownStep::screenAwakeCoordinator, [this] {
        return disposeKept(_screenAwakeCoordinator, QStringLiteral("TransferScreenAwakeCoordinator"));
    });
    registerShutdownStep(ShutdownStep::transferSessionRepository, [this] {
        return disposeKept(_transferSessionRepository, QStringLiteral("TransferSessionRepository"));
    });
    registerShutdownStep(ShutdownStep::transferHistoryRepository, [this] {
        return disposeKept(_transferHistoryRepository, QStringLiteral("TransferHistoryRepository"));
    });
    registerShutdownStep(ShutdownStep::deviceGroupRepository, [this] {
        return disposeKept(_deviceGroupRepository, QStringLiteral("DeviceGroupRepository"));
    });
}

QCoro::Task<std::optional<network::LanNetworkInterface>> AppBinding::preferredInterfaceProvider()
{
    return preferredInterfaceOf(_networkInterfaceService);
}

QCoro::Task<void> AppBinding::disposeAllServices()
{
    // When the root stopped before building the sequence (or never ran), the same steps run,
    // so that what was made is still disposed.
    buildShutdownSequence();
    co_await _shutdown.run();
}

QCoro::Task<void> AppBinding::shutdown()
{
    std::exception_ptr failure;
    try {
        if (std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle = _presenceLifecycle)
            co_await lifecycle->disposeLifecycle();
        else
            co_await disposeAllServices();
    } catch (...) {
        failure = std::current_exception();
    }
    // The last settings reach the disk before the process ends, also after a failed step.
    co_await _preferences->idle();
    if (failure)
        std::rethrow_exception(failure);
}

AppBinding::DisposeAll AppBinding::disposeAllServicesFunction()
{
    return [this] { return disposeAllServices(); };
}

} // namespace wendro::shell
