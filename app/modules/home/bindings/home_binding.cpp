#include "home_binding.h"

#include "modules/home/controllers/home_controller.h"
#include "modules/peer_transfer/bindings/peer_transfer_binding.h"

namespace wendro::home {

void HomeBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    registry.lazyPut<HomeController>(
        [] { return std::shared_ptr<HomeController>(new HomeController, [](HomeController *c) { c->deleteLater(); }); },
        route);
    peer_transfer::PeerTransferBinding::registerController(registry);
}

} // namespace wendro::home
