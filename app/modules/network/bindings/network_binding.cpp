#include "network_binding.h"

#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "modules/network/controllers/network_diagnostics_controller.h"
#include "shell/app_route.h"

namespace wendro::network {

void NetworkBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    core::ServiceRegistry *services = &registry;
    shell::lazyPutPageController<NetworkDiagnosticsController>(
        registry, route, std::function<NetworkDiagnosticsController *()>([services] {
            return new NetworkDiagnosticsController(services->get<NetworkInterfaceService>(),
                                                    services->get<peer_transfer::PeerPresenceLifecycle>(),
                                                    services->get<peer_transfer::PeerPresenceRepository>());
        }));
}

QObject *NetworkBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<NetworkDiagnosticsController>(registry);
}

} // namespace wendro::network
