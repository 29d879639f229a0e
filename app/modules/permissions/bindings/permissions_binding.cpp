#include "permissions_binding.h"

#include "modules/permissions/controllers/permissions_controller.h"

namespace wendro::permissions {

void PermissionsBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    registry.lazyPut<PermissionsController>(
        [] {
            return std::shared_ptr<PermissionsController>(new PermissionsController,
                                                          [](PermissionsController *c) { c->deleteLater(); });
        },
        route);
}

} // namespace wendro::permissions
