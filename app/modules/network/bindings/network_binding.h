#pragma once

// The binding of the page's route; it registers nothing until the page's controllers exist.
#include "core/service_registry.h"

#include <QString>

namespace wendro::network {

struct NetworkBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

} // namespace wendro::network
