#pragma once

// Bindings of the routes whose pages are not built yet. Each page is a placeholder that names
// its route; each binding registers nothing until its page's controllers exist.
#include "core/service_registry.h"

#include <QString>

namespace wendro::shell::placeholder {

struct PeerTransferBinding {
    // Registers the peer transfer controller lazily when none is registered and its
    // collaborators are; until the device-transfer workflow exists there is none to register.
    static void registerController(core::ServiceRegistry &registry) {}
    static void dependencies(core::ServiceRegistry &registry, const QString &route) { registerController(registry); }
};

struct DeviceGroupsBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

struct NetworkBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

struct HistoryBinding {
    static void dependencies(core::ServiceRegistry &, const QString &) {}
};

} // namespace wendro::shell::placeholder
