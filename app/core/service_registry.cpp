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

QCoro::Task<void> ServiceRegistry::releaseRoute(QString route, QList<QPointer<QObject>> holders)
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
    if (released.empty())
        co_return;
    // Each holder's connection owns a reference to the instances; a connection is dropped, and
    // its functor with it, when its holder is destroyed.
    auto kept = std::make_shared<std::vector<std::shared_ptr<void>>>();
    for (const auto &entry : released)
        kept->push_back(entry.first);
    for (const QPointer<QObject> &holder : holders) {
        if (holder)
            QObject::connect(holder.data(), &QObject::destroyed, holder.data(), [kept] {});
    }
    kept.reset();
    for (auto &[instance, lifecycle] : released) {
        if (lifecycle && lifecycle->_started)
            co_await lifecycle->onClose();
    }
    released.clear();
}

} // namespace wendro::core
