#include "permissions_services.h"

#include "core/service_registry.h"
#include "modules/permissions/controllers/permissions_controller.h"

#include <QQmlEngine>

namespace wendro::permissions {

QObject *PermissionsServices::controller() const
{
    auto controller = core::ServiceRegistry::global().find<PermissionsController>();
    if (controller)
        QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    return controller.get();
}

} // namespace wendro::permissions
