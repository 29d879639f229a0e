#pragma once

#include "channel/binary_messenger.h"
#include "core/preferences_store.h"
#include "core/service_registry.h"
#include "core/shutdown_sequence.h"
#include "modules/network/domain/lan_network_interface.h"

#include <QCoroTask>

#include <memory>

namespace wendro::peer_transfer {
class SharedFileCoordinator;
}
namespace wendro::network {
class NetworkInterfaceService;
}

namespace wendro::shell {

// The composition root: creates every long-lived service once, in a fixed order, registers each
// permanently and builds the shutdown sequence over the instances it kept.
class AppBinding {
public:
    AppBinding(std::shared_ptr<core::PreferencesStore> preferences, channel::BinaryMessenger *messenger,
               core::ServiceRegistry &registry = core::ServiceRegistry::global());

    // Without a messenger (no host) the channel clients talk to an empty one of their own,
    // where every call answers as not implemented.

    // Runs once; later calls do nothing.
    void dependencies();
    bool hasRun() const { return _ran; }

    // The interface presence binds to: reads the interfaces again, then the saved choice when it
    // is present, else the recommended one, else none.
    QCoro::Task<std::optional<network::LanNetworkInterface>> preferredInterfaceProvider();

    // The ordered teardown; every step runs, the last failure is the result.
    QCoro::Task<void> disposeAllServices();
    const core::ShutdownSequence &shutdownSequence() const { return _shutdown; }

    core::ServiceRegistry &registry() const { return *_registry; }
    channel::BinaryMessenger *messenger() const { return _messenger; }

private:
    void buildShutdownSequence();

    std::shared_ptr<core::PreferencesStore> _preferences;
    channel::BinaryMessenger *_messenger;
    std::unique_ptr<channel::InProcessMessenger> _ownMessenger;
    core::ServiceRegistry *_registry;
    core::ShutdownSequence _shutdown;
    // Kept for the preferred-interface provider.
    std::shared_ptr<network::NetworkInterfaceService> _networkInterfaceService;
    // Kept for disposeAllServices.
    std::shared_ptr<peer_transfer::SharedFileCoordinator> _sharedFileCoordinator;
    bool _ran = false;
};

} // namespace wendro::shell
