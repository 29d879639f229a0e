#include "app_pages.h"

#include "modules/home/bindings/home_binding.h"
#include "modules/lan_share/bindings/lan_share_binding.h"
#include "modules/permissions/bindings/permissions_binding.h"
#include "shell/placeholder_bindings.h"

namespace wendro::shell {

const std::shared_ptr<AdaptivePageTransitionMiddleware> &AppPages::adaptiveTransition()
{
    static const auto middleware = std::make_shared<AdaptivePageTransitionMiddleware>();
    return middleware;
}

const std::vector<AppRoute> &AppPages::routes()
{
    static const std::vector<AppRoute> table = [] {
        const std::vector<std::shared_ptr<AdaptivePageTransitionMiddleware>> middlewares{adaptiveTransition()};
        return std::vector<AppRoute>{
            {routes::home, QStringLiteral("qrc:/Wendro/Home/views/HomeView.qml"), &home::HomeBinding::dependencies, middlewares, {}},
            {routes::peerTransfer, QStringLiteral("qrc:/Wendro/Shell/placeholders/PeerTransferView.qml"),
             &placeholder::PeerTransferBinding::dependencies, middlewares, {}},
            {routes::deviceGroups, QStringLiteral("qrc:/Wendro/Shell/placeholders/DeviceGroupsView.qml"),
             &placeholder::DeviceGroupsBinding::dependencies, middlewares, {}},
            {routes::lanShare, QStringLiteral("qrc:/Wendro/Shell/placeholders/LanShareView.qml"),
             &lan_share::LanShareBinding::dependencies, middlewares, {}},
            {routes::network, QStringLiteral("qrc:/Wendro/Shell/placeholders/NetworkView.qml"),
             &placeholder::NetworkBinding::dependencies, middlewares, {}},
            {routes::permissions, QStringLiteral("qrc:/Wendro/Permissions/views/PermissionsView.qml"),
             &permissions::PermissionsBinding::dependencies, middlewares, {}},
            {routes::language, QStringLiteral("qrc:/Wendro/Language/views/LanguageView.qml"), {}, middlewares, {}},
            {routes::history, QStringLiteral("qrc:/Wendro/Shell/placeholders/HistoryView.qml"),
             &placeholder::HistoryBinding::dependencies, middlewares, {}},
        };
    }();
    return table;
}

const AppRoute &AppPages::unknownRoute()
{
    static const AppRoute route{routes::notFound, QStringLiteral("qrc:/Wendro/Home/views/HomeView.qml"),
                                &home::HomeBinding::dependencies, {}, {}};
    return route;
}

} // namespace wendro::shell
