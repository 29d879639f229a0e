#include "history_binding.h"

#include "modules/history/controllers/history_controller.h"
#include "shell/app_route.h"

namespace wendro::history {

void HistoryBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    // The registry outlives every controller it makes.
    core::ServiceRegistry *services = &registry;
    shell::lazyPutPageController<HistoryController>(registry, route, [services] {
        return new HistoryController(services->get<TransferHistoryRepository>());
    });
}

QObject *HistoryBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<HistoryController>(registry);
}

} // namespace wendro::history
