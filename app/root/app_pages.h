#pragma once

#include "shell/app_routes.h"
#include "shell/app_route.h"

#include <memory>
#include <vector>

namespace wendro::shell {

// The route table: every page of the application with its binding and the shared adaptive
// transition middleware, and the route shown for a name the table does not hold.
class AppPages {
public:
    static const std::vector<AppRoute> &routes();
    static const AppRoute &unknownRoute();
    static const std::shared_ptr<AdaptivePageTransitionMiddleware> &adaptiveTransition();

    static constexpr const char *kInitialRoute = "/home";
};

} // namespace wendro::shell
