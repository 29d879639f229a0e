#pragma once

#include "core/service_registry.h"

#include <QString>

class QObject;

namespace wendro::device_groups {

struct DeviceGroupsBinding {
    // The device groups controller lazily, tied to the route; it is made with the registered
    // device group repository and presence repository on the page's first look-up.
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // The page's controller, made (and started) here on its first look-up.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::device_groups
