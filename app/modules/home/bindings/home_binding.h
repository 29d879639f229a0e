#pragma once

#include "core/service_registry.h"

#include <QString>

namespace wendro::home {

// Runs each time the home route is pushed: the home controller lazily, tied to the route, then
// the peer transfer controller when none is registered yet.
struct HomeBinding {
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
};

} // namespace wendro::home
