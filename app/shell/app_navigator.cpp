/*
 * Keeps the stack of named routes and turns each navigation into signals that tell the QML side
 * which page to show. A name goes through resolve, which finds the route and lets its middleware
 * adjust it; enter then records it, runs its binding and requests the page. Names, transitions and
 * pages sit in three parallel lists, so an entry is added to or removed from all of them together.
 * When the last entry of a route goes, its controllers are released through the registry.
 * configure has to come before navigation, and setWindowWidth after configure, which forgets the
 * width.
 */
#include "app_navigator.h"

#include "core/error_reporter.h"
#include "shell_logging.h"

#include <QQmlEngine>

namespace wendro::shell {

QString AppNavigator::operationName(Operation operation)
{
    switch (operation) {
    case Operation::ReplaceAll:
        return QStringLiteral("replaceAll");
    case Operation::Push:
        return QStringLiteral("push");
    case Operation::Pop:
        return QStringLiteral("pop");
    }
    return {};
}

QString AppNavigator::transitionName(Transition transition)
{
    switch (transition) {
    case Transition::Default:
        return QStringLiteral("default");
    case Transition::Fade:
        return QStringLiteral("fade");
    case Transition::None:
        return QStringLiteral("none");
    }
    return {};
}

AppNavigator &AppNavigator::instance()
{
    // The converters are registered inside the initializer so that this happens once, before any
    // caller can hold the navigator.
    static AppNavigator *navigator = [] {
        QMetaType::registerConverter<Operation, QString>(&AppNavigator::operationName);
        QMetaType::registerConverter<Transition, QString>(
            static_cast<QString (*)(Transition)>(&AppNavigator::transitionName));
        return new AppNavigator;
    }();
    return *navigator;
}

AppNavigator *AppNavigator::create(QQmlEngine *, QJSEngine *)
{
    // Without this the QML engine could take ownership of the singleton and delete it while C++
    // still uses it.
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
    _pages.clear();
    if (hadStack)
        Q_EMIT stackChanged();
}

void AppNavigator::setWindowWidth(double width)
{
    _context = NavigatorContext{width};
}

// The first route with the name wins. Each middleware receives what the one before it returned,
// and one that returns nothing ends the chain with the unknown route, whose own middleware is not
// run.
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
    // Copied before the clear, and the stack is emptied before the release, because releaseRemoved
    // skips names it still finds there.
    const QStringList removed = _stack;
    const QList<QPointer<QObject>> pages = _pages;
    _stack.clear();
    _transitions.clear();
    _pages.clear();
    // The old routes go first, so that a route entered again gets fresh controllers.
    releaseRemoved(removed, pages);
    enter(Operation::ReplaceAll, route);
}

void AppNavigator::toNamed(const QString &name)
{
    enter(Operation::Push, resolve(name));
}

void AppNavigator::back()
{
    if (_stack.size() <= 1)
        return;
    const QString removed = _stack.takeLast();
    // The leaving page goes out with the transition stored when it was pushed.
    const std::optional<PageTransition> transition = _transitions.back();
    _transitions.pop_back();
    const QPointer<QObject> page = _pages.takeLast();
    Q_EMIT stackChanged();
    releaseRemoved({removed}, {page});
    Q_EMIT pageRequested(Operation::Pop, QString(), currentRoute(), transitionOf(transition),
                         transition ? transition->durationMs : 0, nullptr);
}

void AppNavigator::enter(Operation operation, const AppRoute &route)
{
    _stack.append(route.name);
    _transitions.push_back(route.transition);
    _pages.append(QPointer<QObject>());
    // The binding must run before the controller look-up below, which relies on what it
    // registered.
    if (route.binding && _registry)
        route.binding(*_registry, route.name);
    qCInfo(lcShell).noquote()
        << QStringLiteral("[Shell] 进入页面 route=%1 operation=%2").arg(route.name, operationName(operation));
    Q_EMIT stackChanged();
    QObject *controller = route.controller && _registry ? route.controller(*_registry) : nullptr;
    Q_EMIT pageRequested(operation, route.pageUrl, route.name, transitionOf(route.transition),
                         route.transition ? route.transition->durationMs : 0, controller);
}

void AppNavigator::pageShown(QObject *page)
{
    if (!_pages.isEmpty())
        _pages.last() = page;
}

// Removing /a, /b, /a with nothing left on the stack releases /a once, with its live pages at
// positions 0 and 2 as holders, and /b once.
void AppNavigator::releaseRemoved(const QStringList &removed, const QList<QPointer<QObject>> &pages)
{
    if (!_registry)
        return;
    QStringList released;
    for (const QString &name : removed) {
        if (_stack.contains(name) || released.contains(name))
            continue;
        released.append(name);
        // A route on the stack more than once shares its controllers among its pages.
        QList<QPointer<QObject>> holders;
        for (qsizetype i = 0; i < removed.size() && i < pages.size(); ++i) {
            if (removed[i] == name && pages[i])
                holders.append(pages[i]);
        }
        _scope.spawn(_registry->releaseRoute(name, holders), QStringLiteral("release route %1").arg(name));
    }
}

AppNavigator::Transition AppNavigator::transitionOf(const std::optional<PageTransition> &transition)
{
    if (!transition)
        return Transition::Default;
    return transition->kind == PageTransition::Kind::fadeIn ? Transition::Fade : Transition::None;
}

} // namespace wendro::shell
