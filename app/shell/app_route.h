#pragma once

#include "core/service_registry.h"

#include <QEasingCurve>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wendro::shell {

// How a page enters. Without one the navigator's default transition applies.
struct PageTransition {
    enum class Kind { fadeIn, none };
    Kind kind = Kind::fadeIn;
    int durationMs = 0;
    QEasingCurve::Type curve = QEasingCurve::Linear;
    bool backSwipe = false;

    bool operator==(const PageTransition &) const = default;
};

// What the navigator knows of the window it shows pages in.
struct NavigatorContext {
    double windowWidth = 0;
};

class AdaptivePageTransitionMiddleware;

// One named route: its page (a QML file), the binding that runs each time the route is pushed
// (it receives the route's name, to which lazy registrations are tied), its middleware and, for
// a page with a controller, the look-up that gives the page its controller once the binding ran.
struct AppRoute {
    using Binding = std::function<void(core::ServiceRegistry &registry, const QString &route)>;
    using Controller = std::function<QObject *(core::ServiceRegistry &registry)>;

    QString name;
    QString pageUrl;
    Binding binding;
    std::vector<std::shared_ptr<AdaptivePageTransitionMiddleware>> middlewares;
    std::optional<PageTransition> transition;
    Controller controller = {};
};

// Registers a page controller lazily, tied to `route`: it is made on its page's first look-up and
// closed when the route leaves the stack. It is deleted on a later turn of the event loop, after
// the page that used it has gone.
// `make` builds the controller, for one made from registered services; by default it is made
// with its default constructor.
template<typename ControllerType>
void lazyPutPageController(core::ServiceRegistry &registry, const QString &route,
                           std::function<ControllerType *()> make = [] { return new ControllerType; })
{
    registry.lazyPut<ControllerType>(
        [make = std::move(make)] {
            return std::shared_ptr<ControllerType>(make(), [](ControllerType *controller) { controller->deleteLater(); });
        },
        route);
}

// Marks an object as owned by C++ for the QML engine.
void setCppOwnership(QObject *object);

// The look-up of a page controller that a binding registered (lazily): it is made here, on the
// page's first look-up, and kept by the registry until its route leaves the stack. QML holds it
// without owning it.
template<typename ControllerType>
QObject *pageController(core::ServiceRegistry &registry)
{
    std::shared_ptr<ControllerType> controller = registry.find<ControllerType>();
    if (controller)
        setCppOwnership(controller.get());
    return controller.get();
}

// Chooses each page's transition from the window width and the route, with the same 960
// breakpoint as the navigation shell: wide windows fade every page in, narrow ones switch the
// primary routes instantly and leave the other routes to the default transition.
class AdaptivePageTransitionMiddleware {
public:
    static constexpr double kBreakpoint = 960;
    static constexpr int kFadeDurationMs = 140;

    std::optional<AppRoute> onPageCalled(std::optional<AppRoute> page, const std::optional<NavigatorContext> &context) const;
};

} // namespace wendro::shell
