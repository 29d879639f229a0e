#include "home_binding.h"

#include "modules/home/controllers/home_controller.h"
#include "modules/peer_transfer/bindings/peer_transfer_binding.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "shell/app_route.h"

namespace wendro::home {

void HomeBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    peer_transfer::PeerTransferBinding::registerController(registry);
    core::ServiceRegistry *source = &registry;
    // The home controller holds the device-transfer controller for the Quick Text panel when
    // one is registered.
    shell::lazyPutPageController<HomeController>(registry, route, [source] {
        return new HomeController(source->find<peer_transfer::PeerTransferController>());
    });
}

QObject *HomeBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<HomeController>(registry);
}

} // namespace wendro::home
