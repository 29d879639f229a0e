#pragma once

#include "core/service_registry.h"

#include <QString>

class QObject;

namespace wendro::peer_transfer {

// The binding of the device-transfer route. The composition root registers the controller
// before any route is pushed, so in a normal run both calls find it registered.
struct PeerTransferBinding {
    // Registers a PeerTransferController lazily, for the whole run, when none is registered and
    // the file picker, the presence repository, the presence lifecycle and the transfer session
    // repository are; the optional collaborators are taken when registered.
    static void registerController(core::ServiceRegistry &registry);
    static bool dependenciesAvailable(core::ServiceRegistry &registry);
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // The page's controller: the registered application-wide one, made on its first look-up.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::peer_transfer
