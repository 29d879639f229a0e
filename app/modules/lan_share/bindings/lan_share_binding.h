#pragma once

#include "core/service_registry.h"

#include <QObject>
#include <QString>

namespace wendro::lan_share {

// Runs every time the link-sharing route is entered: the first time it builds the controller
// with its server and repositories and registers it permanently; later it only reads the
// addresses again.
struct LanShareBinding {
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // Hands the controller to the page.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::lan_share
