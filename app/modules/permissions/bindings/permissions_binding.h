#pragma once

#include "core/service_registry.h"

#include <QString>

namespace wendro::permissions {

struct PermissionsBinding {
    // The privacy controller lazily, tied to the route.
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
};

} // namespace wendro::permissions
