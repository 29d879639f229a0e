#include "home_services.h"

#include "core/service_registry.h"

#include <QQmlEngine>

namespace wendro::home {

QObject *HomeServices::controller() const
{
    auto controller = core::ServiceRegistry::global().find<HomeController>();
    if (controller)
        QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    return controller.get();
}

bool HomeServices::hasPeerTransferController() const
{
    // The device-transfer workflow registers its controller here once it exists.
    return false;
}

} // namespace wendro::home
