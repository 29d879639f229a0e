#pragma once

#include "core/service_registry.h"

#include <QString>

class QObject;

namespace wendro::home {

// Runs each time the home route is pushed: the home controller lazily, tied to the route, then
// the peer transfer controller when none is registered yet.
struct HomeBinding {
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // The page's controller, made here on its first look-up.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::home
