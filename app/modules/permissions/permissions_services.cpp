/*
 * Hands QML the controller found in the navigator's registry, or null.
 */
#include "permissions_services.h"

#include "shell/app_navigator.h"
#include "modules/permissions/controllers/permissions_controller.h"

#include <QQmlEngine>

namespace wendro::permissions {

QObject *PermissionsServices::controller() const
{
    auto controller = shell::AppNavigator::instance().registry().find<PermissionsController>();
    // QML would otherwise take ownership of a parentless object returned here and could delete it
    // while shared pointers still hold it.
    if (controller)
        QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    return controller.get();
}

} // namespace wendro::permissions
