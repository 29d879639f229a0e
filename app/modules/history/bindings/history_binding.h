#pragma once

#include "core/service_registry.h"

#include <QString>

class QObject;

namespace wendro::history {

struct HistoryBinding {
    // The history controller lazily, tied to the route, made with the registered transfer
    // history repository.
    static void dependencies(core::ServiceRegistry &registry, const QString &route);
    // The page's controller, made here on its first look-up.
    static QObject *controller(core::ServiceRegistry &registry);
};

} // namespace wendro::history
