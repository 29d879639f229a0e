#include "app_navigator.h"

#include "core/error_reporter.h"

#include <QLoggingCategory>
#include <QQmlEngine>

Q_LOGGING_CATEGORY(lcNavigation, "wendro.shell", QtInfoMsg)

namespace wendro::shell {

AppNavigator &AppNavigator::instance()
{
    static AppNavigator *navigator = new AppNavigator;
    return *navigator;
}

AppNavigator *AppNavigator::create(QQmlEngine *, QJSEngine *)
{
    QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
    return &instance();
}

void AppNavigator::configure(std::vector<AppRoute> routes, AppRoute unknownRoute, core::ServiceRegistry *registry)
{
    _routes = std::move(routes);
    _unknownRoute = std::move(unknownRoute);
    _registry = registry;
    _context.reset();
    const bool hadStack = !_stack.isEmpty();
    _stack.clear();
    _transitions.clear();
    if (hadStack)
        Q_EMIT stackChanged();
}

void AppNavigator::setWindowWidth(double width)
{
    _context = NavigatorContext{width};
}

void AppNavigator::clearWindow()
{
    _context.reset();
}

AppRoute AppNavigator::resolve(const QString &name) const
{
    std::optional<AppRoute> page;
    for (const auto &route : _routes) {
        if (route.name == name) {
            page = route;
            break;
        }
    }
    if (!page)
        return _unknownRoute;
    for (const auto &middleware : page->middlewares) {
        if (middleware)
            page = middleware->onPageCalled(std::move(page), _context);
        if (!page)
            return _unknownRoute;
    }
    return *page;
}

void AppNavigator::offAllNamed(const QString &name)
{
    const AppRoute route = resolve(name);
    const QStringList removed = _stack;
    _stack.clear();
    _transitions.clear();
    // The old routes go first, so that a route entered again gets fresh controllers.
    releaseRemoved(removed);
    enter(QStringLiteral("replaceAll"), route);
}

void AppNavigator::toNamed(const QString &name)
{
    enter(QStringLiteral("push"), resolve(name));
}

void AppNavigator::back()
{
    if (_stack.size() <= 1)
        return;
    const QString removed = _stack.takeLast();
    const std::optional<PageTransition> transition = _transitions.back();
    _transitions.pop_back();
    Q_EMIT stackChanged();
    releaseRemoved({removed});
    Q_EMIT pageRequested(QStringLiteral("pop"), QString(), currentRoute(), transitionName(transition),
                         transition ? transition->durationMs : 0);
}

void AppNavigator::enter(const QString &operation, const AppRoute &route)
{
    _stack.append(route.name);
    _transitions.push_back(route.transition);
    if (route.binding && _registry)
        route.binding(*_registry, route.name);
    qCInfo(lcNavigation).noquote() << QStringLiteral("[Shell] 进入页面 route=%1 operation=%2").arg(route.name, operation);
    Q_EMIT stackChanged();
    Q_EMIT pageRequested(operation, route.pageUrl, route.name, transitionName(route.transition),
                         route.transition ? route.transition->durationMs : 0);
}

void AppNavigator::releaseRemoved(const QStringList &removed)
{
    if (!_registry)
        return;
    for (const QString &name : removed) {
        if (_stack.contains(name))
            continue;
        core::runDetached(_registry->releaseRoute(name), QStringLiteral("release route %1").arg(name));
    }
}

QString AppNavigator::transitionName(const std::optional<PageTransition> &transition)
{
    if (!transition)
        return QStringLiteral("default");
    return transition->kind == PageTransition::Kind::fadeIn ? QStringLiteral("fade") : QStringLiteral("none");
}

} // namespace wendro::shell
