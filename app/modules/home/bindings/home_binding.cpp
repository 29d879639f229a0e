#include "home_binding.h"

#include "modules/home/controllers/home_controller.h"
#include "shell/placeholder_bindings.h"

namespace wendro::home {

void HomeBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    registry.lazyPut<HomeController>(
        [] { return std::shared_ptr<HomeController>(new HomeController, [](HomeController *c) { c->deleteLater(); }); },
        route);
    shell::placeholder::PeerTransferBinding::registerController(registry);
}

} // namespace wendro::home
