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
    // Made on the page's first look-up, tied to the route like every page controller; it holds
    // the device-transfer controller for the Quick Text panel when one is registered.
    registry.lazyPut<HomeController>(
        [source] {
            return std::shared_ptr<HomeController>(
                new HomeController(source->find<peer_transfer::PeerTransferController>()),
                [](HomeController *controller) { controller->deleteLater(); });
        },
        route);
}

QObject *HomeBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<HomeController>(registry);
}

} // namespace wendro::home
