#pragma once

// The device-transfer page's binding, until its controller exists.
#include "core/service_registry.h"

#include <QString>

namespace wendro::peer_transfer {

struct PeerTransferBinding {
    // Registers the peer transfer controller lazily when none is registered and its
    // collaborators are; until the device-transfer workflow exists there is none to register.
    static void registerController(core::ServiceRegistry &registry) {}
    static void dependencies(core::ServiceRegistry &registry, const QString &route) { registerController(registry); }
};

} // namespace wendro::peer_transfer
