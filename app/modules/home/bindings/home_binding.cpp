#include "home_binding.h"

#include "modules/home/controllers/home_controller.h"
#include "modules/peer_transfer/bindings/peer_transfer_binding.h"
#include "shell/app_route.h"

namespace wendro::home {

void HomeBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    shell::lazyPutPageController<HomeController>(registry, route);
    peer_transfer::PeerTransferBinding::registerController(registry);
}

QObject *HomeBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<HomeController>(registry);
}

} // namespace wendro::home
