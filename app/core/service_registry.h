#pragma once

#include "errors.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace wendro::core {

// A service with a life cycle: the registry runs onStart() once, the first time the instance is
// looked up (registering looks it up), and onClose() when a lazy entry is released with its route.
class LifecycleService {
public:
    virtual ~LifecycleService() = default;
    virtual void onStart() {}
    virtual QCoro::Task<void> onClose() { co_return; }

private:
    friend class ServiceRegistry;
    bool _started = false;
};

// The process-wide table of services, one entry per type. Permanent entries stay for the whole
// run; lazy entries are built on first look-up and released when the route that made them
// leaves the navigation stack.
class ServiceRegistry {
public:
    ServiceRegistry() = default;
    ServiceRegistry(const ServiceRegistry &) = delete;
    ServiceRegistry &operator=(const ServiceRegistry &) = delete;

    // The registry that the composition root fills and QML singletons read.
    static ServiceRegistry &global();

    // Registers an instance permanently and returns it; a lifecycle object is started now.
    // Registering a type that is already registered keeps the first instance and returns it.
    template<typename T>
    std::shared_ptr<T> put(std::shared_ptr<T> instance)
    {
        const std::type_index key(typeid(T));
        if (_entries.find(key) == _entries.end()) {
            Entry entry;
            entry.instance = instance;
            entry.lifecycle = lifecycleOf(instance.get());
            _entries.emplace(key, std::move(entry));
        }
        return find<T>();
    }

    // Registers a factory that builds the instance on first look-up. With a route, the entry is
    // removed (and its instance closed) when that route is released. Does nothing when the type
    // is registered already.
    template<typename T>
    void lazyPut(std::function<std::shared_ptr<T>()> factory, QString route = {})
    {
        const std::type_index key(typeid(T));
        if (_entries.find(key) != _entries.end())
            return;
        Entry entry;
        entry.factory = [factory = std::move(factory)]() -> Built {
            std::shared_ptr<T> made = factory();
            return {made, lifecycleOf(made.get())};
        };
        entry.route = std::move(route);
        _entries.emplace(key, std::move(entry));
    }

    template<typename T>
    bool isRegistered() const
    {
        return _entries.find(std::type_index(typeid(T))) != _entries.end();
    }

    // The instance, building a lazy one and starting a lifecycle object on its first look-up;
    // null when the type is not registered.
    template<typename T>
    std::shared_ptr<T> find()
    {
        auto it = _entries.find(std::type_index(typeid(T)));
        if (it == _entries.end())
            return nullptr;
        materialise(it->second);
        return std::static_pointer_cast<T>(it->second.instance);
    }

    // Like find(), but a missing type is a state error.
    template<typename T>
    std::shared_ptr<T> get()
    {
        auto instance = find<T>();
        if (!instance)
            throw StateError(QStringLiteral("%1 is not registered").arg(QString::fromLatin1(typeid(T).name())));
        return instance;
    }

    // Removes the lazy entries bound to a route and closes the instances they made. The entries
    // go at once, so that a look-up makes a fresh instance; the old instances are let go once
    // every object in `holders` is gone (at once when there is none), so that a page leaving
    // through its exit transition keeps reading the controller it was given.
    QCoro::Task<void> releaseRoute(QString route, QList<QPointer<QObject>> holders = {});

    std::size_t size() const { return _entries.size(); }

    // Drops every entry; for tests and the very end of the process.
    void clear() { _entries.clear(); }

private:
    struct Built {
        std::shared_ptr<void> instance;
        LifecycleService *lifecycle = nullptr;
    };
    struct Entry {
        std::shared_ptr<void> instance;
        LifecycleService *lifecycle = nullptr;
        std::function<Built()> factory;
        QString route;
    };

    template<typename T>
    static LifecycleService *lifecycleOf(T *instance)
    {
        if constexpr (std::is_base_of_v<LifecycleService, T>)
            return instance;
        else if constexpr (std::is_polymorphic_v<T>)
            return dynamic_cast<LifecycleService *>(instance);
        else
            return nullptr;
    }

    static void materialise(Entry &entry);

    std::unordered_map<std::type_index, Entry> _entries;
};

} // namespace wendro::core
