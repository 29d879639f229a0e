/*
 * Picks a page's entry transition from the window width and marks objects as C++-owned for QML.
 */
#include "app_route.h"

#include "app_navigation.h"

#include <QQmlEngine>

namespace wendro::shell {

void setCppOwnership(QObject *object)
{
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
}

// The limit is inclusive: a width of 960 gives the 140 ms fade, 959 does not. Without a window, or
// on a narrow one for a non-primary route, the page keeps the transition it came with.
std::optional<AppRoute> AdaptivePageTransitionMiddleware::onPageCalled(std::optional<AppRoute> page,
                                                                      const std::optional<NavigatorContext> &context) const
{
    if (!page)
        return std::nullopt;
    if (!context)
        return page;
    if (context->windowWidth >= kBreakpoint) {
        page->transition = PageTransition{PageTransition::Kind::fadeIn, kFadeDurationMs, QEasingCurve::OutCubic, false};
        return page;
    }
    if (isPrimaryNavigationRoute(page->name)) {
        page->transition = PageTransition{PageTransition::Kind::none, 0, QEasingCurve::Linear, false};
        return page;
    }
    return page;
}

} // namespace wendro::shell
