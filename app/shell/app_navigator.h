#pragma once

#include "app_route.h"
#include "app_routes.h"
#include "core/service_registry.h"
#include "core/task_scope.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

class QQmlEngine;
class QJSEngine;

namespace wendro::shell {

// The one navigation stack of named routes. Every navigation runs the entered route's binding,
// asks the route's middleware for its transition and tells the root's page stack what to show;
// a route that leaves the stack releases the controllers that were registered lazily for it.
class AppNavigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY stackChanged)
    Q_PROPERTY(int depth READ depth NOTIFY stackChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY stackChanged)
    Q_PROPERTY(QStringList stack READ stack NOTIFY stackChanged)

public:
    // How the page stack changes.
    enum class Operation { ReplaceAll, Push, Pop };
    Q_ENUM(Operation)
    // How the entering page appears: the page stack's default transition, a fade, or at once.
    enum class Transition { Default, Fade, None };
    Q_ENUM(Transition)

    // The names used in logs and by QVariant's string conversion: "replaceAll", "push", "pop";
    // "default", "fade", "none".
    static QString operationName(Operation operation);
    static QString transitionName(Transition transition);

    static AppNavigator &instance();
    static AppNavigator *create(QQmlEngine *, QJSEngine *);

    // Installs the route table and the registry that bindings fill; empties the stack.
    void configure(std::vector<AppRoute> routes, AppRoute unknownRoute, core::ServiceRegistry *registry);

    QString currentRoute() const { return _stack.isEmpty() ? QString() : _stack.last(); }
    int depth() const { return static_cast<int>(_stack.size()); }
    bool canGoBack() const { return _stack.size() > 1; }
    QStringList stack() const { return _stack; }

    // The window the pages are shown in; without one the middleware leaves pages unchanged.
    Q_INVOKABLE void setWindowWidth(double width);
    std::optional<NavigatorContext> context() const { return _context; }
    // The registry that bindings fill and pages take their controllers from.
    core::ServiceRegistry &registry() const { return _registry ? *_registry : core::ServiceRegistry::global(); }

    // Removes every route from the stack, then pushes `name`.
    Q_INVOKABLE void offAllNamed(const QString &name);
    // Pushes `name` on top of the current route.
    Q_INVOKABLE void toNamed(const QString &name);
    // The same for a route of the application.
    Q_INVOKABLE void offAll(wendro::shell::AppRoutes::Route route) { offAllNamed(AppRoutes::nameOf(route)); }
    Q_INVOKABLE void to(wendro::shell::AppRoutes::Route route) { toNamed(AppRoutes::nameOf(route)); }
    // Removes the top route when there is one below it.
    Q_INVOKABLE void back();

    // The root's page stack made `page` for the route on top. When that route leaves the stack,
    // the controllers registered lazily for it stay until the page is gone, so that a page in
    // its exit transition still reads them.
    Q_INVOKABLE void pageShown(QObject *page);

    // The route that a name resolves to after its middleware ran (the unknown route for a name
    // that is not in the table).
    AppRoute resolve(const QString &name) const;

Q_SIGNALS:
    void stackChanged();
    // `controller` is the page's controller (null for a page without one, and for a pop, whose
    // page exists already); the page receives it as its required `controller` property.
    void pageRequested(wendro::shell::AppNavigator::Operation operation, const QString &pageUrl, const QString &route,
                       wendro::shell::AppNavigator::Transition transition, int durationMs, QObject *controller);

private:
    AppNavigator() = default;
    void enter(Operation operation, const AppRoute &route);
    // Releases the routes of `removed` that are no longer on the stack; `pages` holds the page
    // shown for each removed entry.
    void releaseRemoved(const QStringList &removed, const QList<QPointer<QObject>> &pages);
    static Transition transitionOf(const std::optional<PageTransition> &transition);

    std::vector<AppRoute> _routes;
    AppRoute _unknownRoute;
    core::ServiceRegistry *_registry = nullptr;
    std::optional<NavigatorContext> _context;
    QStringList _stack;
    std::vector<std::optional<PageTransition>> _transitions;
    // The page shown for each entry of the stack, once the page stack made it.
    QList<QPointer<QObject>> _pages;
    // The releases of the routes left.
    core::TaskScope _scope;
};

} // namespace wendro::shell
