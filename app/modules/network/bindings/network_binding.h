#pragma once

#include "core/service_registry.h"

#include <QString>

class QObject;

namespace wendro::network {

struct NetworkBinding {
    // The diagnostics controller lazily, tied to the route; it is made over the interface
    // service, the presence lifecycle and the presence repository of the registry.
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // The page's controller, made here on its first look-up.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::network
