#include "service_registry.h"

namespace wendro::core {

ServiceRegistry &ServiceRegistry::global()
{
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::materialise(Entry &entry)
{
    if (!entry.instance && entry.factory) {
        Built built = entry.factory();
        entry.instance = std::move(built.instance);
        entry.lifecycle = built.lifecycle;
    }
    if (entry.lifecycle && !entry.lifecycle->_started) {
        entry.lifecycle->_started = true;
        entry.lifecycle->onStart();
    }
}

QCoro::Task<void> ServiceRegistry::releaseRoute(QString route)
{
    std::vector<std::pair<std::shared_ptr<void>, LifecycleService *>> released;
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (!it->second.route.isEmpty() && it->second.route == route) {
            if (it->second.instance)
                released.emplace_back(it->second.instance, it->second.lifecycle);
            it = _entries.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[instance, lifecycle] : released) {
        if (lifecycle && lifecycle->_started)
            co_await lifecycle->onClose();
    }
}

} // namespace wendro::core
