#include "permissions_binding.h"

#include "modules/permissions/controllers/permissions_controller.h"
#include "shell/app_route.h"

namespace wendro::permissions {

void PermissionsBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    shell::lazyPutPageController<PermissionsController>(registry, route);
}

QObject *PermissionsBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<PermissionsController>(registry);
}

} // namespace wendro::permissions
