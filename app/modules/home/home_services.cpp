#include "home_services.h"

#include "shell/app_navigator.h"

#include <QQmlEngine>

namespace wendro::home {

QObject *HomeServices::controller() const
{
    auto controller = shell::AppNavigator::instance().registry().find<HomeController>();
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
