#pragma once

// Bindings of the routes whose pages are not built yet. Each page is a placeholder that names
// its route; each binding registers nothing until its page's controllers exist.
#include "core/service_registry.h"

#include <QString>

namespace wendro::shell::placeholder {

struct DeviceGroupsBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

struct LanShareBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

struct NetworkBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

struct HistoryBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

} // namespace wendro::shell::placeholder
