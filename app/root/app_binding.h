#pragma once

#include "channel/binary_messenger.h"
#include "core/preferences_store.h"
#include "core/service_registry.h"
#include "core/shutdown_sequence.h"
#include "engine/engine_bridge_api.h"
#include "infrastructure/network_interfaces/lan_network_interface.h"

#include <QCoroTask>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {
class GeneratedEngineTransferBridge;
class IncomingTransferCoordinator;
class PeerTransferController;
class PeerPresenceLifecycle;
class PeerPresenceRepository;
class QuickTextCoordinator;
class StoredResumableTransferCoordinator;
class SharedFileCoordinator;
class TransferScreenAwakeCoordinator;
class TransferSessionRepository;
} // namespace wendro::peer_transfer
namespace wendro::network {
class NetworkInterfaceService;
}
namespace wendro::history {
class PeerTransferHistoryTracker;
class TransferHistoryRepository;
} // namespace wendro::history
namespace wendro::core {
class DatabaseWorker;
}
namespace wendro::device_groups {
class DeviceDirectoryCoordinator;
class DeviceGroupRepository;
} // namespace wendro::device_groups

namespace wendro::shell {

// The composition root: creates every long-lived service once, in a fixed order, registers each
// permanently and builds the shutdown sequence over the instances it kept.
class AppBinding {
public:
    // The slots of the shutdown sequence, in the order they run. Each service fills its own
    // slot (registerShutdownStep) when the root makes it; an empty slot is skipped.
    enum class ShutdownStep {
        peerTransferController,
        // Closed right after the peer transfer controller, when one is registered.
        lanShareController,
        deviceDirectoryCoordinator,
        sharedFileCoordinator,
        quickTextCoordinator,
        incomingTransferCoordinator,
        resumableTransferCoordinator,
        historyTracker,
        screenAwakeCoordinator,
        transferSessionRepository,
        transferHistoryRepository,
        deviceGroupRepository,
    };
    // The step names of the slots above, in the same order.
    static QStringList shutdownSlotNames();

    using InterfaceProvider = std::function<QCoro::Task<std::optional<network::LanNetworkInterface>>()>;
    using DisposeAll = std::function<QCoro::Task<void>()>;

    // Without a messenger (no host) the channel clients talk to an empty one of their own,
    // where every call answers as not implemented. `engineApi` is the engine's call table; the
    // process's one finds the bridge at every call, so the binding can be made (and its services
    // wired) before the engine is loaded. Nothing calls into the engine while the services are
    // wired; the first call happens on a later turn of the event loop.
    AppBinding(std::shared_ptr<core::PreferencesStore> preferences, channel::BinaryMessenger *messenger,
               core::ServiceRegistry &registry = core::ServiceRegistry::global(),
               engine::EngineBridgeApi &engineApi = engine::ProcessEngineBridgeApi::instance());
    ~AppBinding();
    AppBinding(const AppBinding &) = delete;
    AppBinding &operator=(const AppBinding &) = delete;

    // Runs once; later calls do nothing. A service that fails while being made ends the run
    // there: the services made before it stay registered, the later ones are never made.
    void dependencies();
    bool hasRun() const { return _ran; }

    // The interface presence binds to: reads the interfaces again, then the saved choice when it
    // is present, else the recommended one, else none.
    QCoro::Task<std::optional<network::LanNetworkInterface>> preferredInterfaceProvider();

    // The ordered teardown of the services the root made; every step runs, each awaited, and
    // the last failure is the result. A service the root never made fails its step as not
    // initialised.
    QCoro::Task<void> disposeAllServices();
    // The application's shutdown: the presence lifecycle's disposal, which disposes presence
    // and then runs disposeAllServices (a disposal begun already is awaited); without the
    // lifecycle (the root stopped before making it) disposeAllServices directly.
    QCoro::Task<void> shutdown();
    // Puts the step of one service into its slot (replacing what the slot held).
    void registerShutdownStep(ShutdownStep step, core::ShutdownSequence::Run run);
    // disposeAllServices, for the service that runs it at shutdown.
    DisposeAll disposeAllServicesFunction();
    const core::ShutdownSequence &shutdownSequence() const { return _shutdown; }

    // The device-transfer controller; null until the root made it.
    std::shared_ptr<peer_transfer::PeerTransferController> peerTransferController() const
    {
        return _peerTransferController;
    }
    // The presence lifecycle; null until the root made it.
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> presenceLifecycle() const { return _presenceLifecycle; }

    core::ServiceRegistry &registry() const { return *_registry; }
    channel::BinaryMessenger *messenger() const { return _messenger; }
    engine::EngineBridgeApi &engineApi() const { return *_engineApi; }

private:
    struct Wiring;
    // dependencies()'s steps, in the order they run; each makes and registers one group of
    // services over those the steps before it made.
    // The preferences, the language controller and the network interface service.
    void registerSettings();
    // The host's channels: the picker and platform clients, the transfer bridge and its
    // session repository, the folder archives.
    void registerTransferChannels(Wiring &wiring);
    // The transfer history and the device directory over their SQLite files.
    void registerStores();
    // The history tracker, the screen-awake coordinator and the shared files, which follow the
    // session.
    void registerSessionFollowers(Wiring &wiring);
    // The trust store, presence and its lifecycle, Quick Text, the default destination and the
    // device directory coordinator; the shutdown sequence is built here.
    void registerPresence(Wiring &wiring);
    // The dialogs, the incoming-offer presenter and coordinator, the resumable tasks.
    void registerTransferCoordinators(Wiring &wiring);
    // The device-transfer controller, last of all.
    void registerPeerTransferController(const Wiring &wiring);
    void buildShutdownSequence();

    std::shared_ptr<core::PreferencesStore> _preferences;
    channel::BinaryMessenger *_messenger;
    std::unique_ptr<channel::InProcessMessenger> _ownMessenger;
    core::ServiceRegistry *_registry;
    engine::EngineBridgeApi *_engineApi;
    core::ShutdownSequence _shutdown{shutdownSlotNames()};
    bool _shutdownBuilt = false;
    // Kept for the preferred-interface provider.
    std::shared_ptr<network::NetworkInterfaceService> _networkInterfaceService;
    // The owner of the transfer-session engine; not registered, not disposed (the session
    // repository disposes the engine session).
    std::shared_ptr<peer_transfer::GeneratedEngineTransferBridge> _transferBridge;
    std::shared_ptr<peer_transfer::PeerPresenceRepository> _presenceRepository;
    // Kept for the application's shutdown, which runs through it.
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> _presenceLifecycle;
    // Kept for disposeAllServices.
    std::shared_ptr<peer_transfer::TransferSessionRepository> _transferSessionRepository;
    std::shared_ptr<peer_transfer::TransferScreenAwakeCoordinator> _screenAwakeCoordinator;
    std::shared_ptr<peer_transfer::SharedFileCoordinator> _sharedFileCoordinator;
    std::shared_ptr<peer_transfer::QuickTextCoordinator> _quickTextCoordinator;
    std::shared_ptr<peer_transfer::StoredResumableTransferCoordinator> _resumableTransferCoordinator;
    std::shared_ptr<history::TransferHistoryRepository> _transferHistoryRepository;
    std::shared_ptr<history::PeerTransferHistoryTracker> _historyTracker;
    std::shared_ptr<device_groups::DeviceGroupRepository> _deviceGroupRepository;
    std::shared_ptr<device_groups::DeviceDirectoryCoordinator> _deviceDirectoryCoordinator;
    std::shared_ptr<peer_transfer::IncomingTransferCoordinator> _incomingTransferCoordinator;
    // The one thread of every SQLite statement, shared by the application's database files.
    std::shared_ptr<core::DatabaseWorker> _databaseWorker;
    // Closed first at shutdown.
    std::shared_ptr<peer_transfer::PeerTransferController> _peerTransferController;
    bool _ran = false;
};

} // namespace wendro::shell
