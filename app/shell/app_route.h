#pragma once

#include "core/service_registry.h"

#include <QEasingCurve>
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
// (it receives the route's name, to which lazy registrations are tied) and its middleware.
struct AppRoute {
    using Binding = std::function<void(core::ServiceRegistry &registry, const QString &route)>;

    QString name;
    QString pageUrl;
    Binding binding;
    std::vector<std::shared_ptr<AdaptivePageTransitionMiddleware>> middlewares;
    std::optional<PageTransition> transition;
};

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
