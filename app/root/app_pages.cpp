#include "app_pages.h"

#include "modules/device_groups/bindings/device_groups_binding.h"
#include "modules/history/bindings/history_binding.h"
#include "modules/home/bindings/home_binding.h"
#include "modules/lan_share/bindings/lan_share_binding.h"
#include "modules/network/bindings/network_binding.h"
#include "modules/peer_transfer/bindings/peer_transfer_binding.h"
#include "modules/permissions/bindings/permissions_binding.h"

namespace wendro::shell {

const std::shared_ptr<AdaptivePageTransitionMiddleware> &AppPages::adaptiveTransition()
{
    static const auto middleware = std::make_shared<AdaptivePageTransitionMiddleware>();
    return middleware;
}

// Each page: its route, its view, the binding run on each push and, for a page with a
// controller, the look-up that hands the controller to the view.
const std::vector<AppRoute> &AppPages::routes()
{
    static const std::vector<AppRoute> table = [] {
        const std::vector<std::shared_ptr<AdaptivePageTransitionMiddleware>> middlewares{adaptiveTransition()};
        return std::vector<AppRoute>{
            {routes::home, QStringLiteral("qrc:/Wendro/Home/views/HomeView.qml"), &home::HomeBinding::dependencies,
             middlewares, {}, &home::HomeBinding::controller},
            {routes::peerTransfer, QStringLiteral("qrc:/Wendro/PeerTransfer/views/PeerTransferView.qml"),
             &peer_transfer::PeerTransferBinding::dependencies, middlewares, {}, &peer_transfer::PeerTransferBinding::controller},
            {routes::deviceGroups, QStringLiteral("qrc:/Wendro/DeviceGroups/views/DeviceGroupsView.qml"),
             &device_groups::DeviceGroupsBinding::dependencies, middlewares, {}, &device_groups::DeviceGroupsBinding::controller},
            {routes::lanShare, QStringLiteral("qrc:/Wendro/LanShare/views/LanShareView.qml"),
             &lan_share::LanShareBinding::dependencies, middlewares, {}, &lan_share::LanShareBinding::controller},
            {routes::network, QStringLiteral("qrc:/Wendro/Network/views/NetworkView.qml"),
             &network::NetworkBinding::dependencies, middlewares, {}, &network::NetworkBinding::controller},
            {routes::permissions, QStringLiteral("qrc:/Wendro/Permissions/views/PermissionsView.qml"),
             &permissions::PermissionsBinding::dependencies, middlewares, {}, &permissions::PermissionsBinding::controller},
            {routes::language, QStringLiteral("qrc:/Wendro/Language/views/LanguageView.qml"), {}, middlewares, {}},
            {routes::history, QStringLiteral("qrc:/Wendro/History/views/HistoryView.qml"),
             &history::HistoryBinding::dependencies, middlewares, {}, &history::HistoryBinding::controller},
        };
    }();
    return table;
}

const AppRoute &AppPages::unknownRoute()
{
    static const AppRoute route{routes::notFound, QStringLiteral("qrc:/Wendro/Home/views/HomeView.qml"),
                                &home::HomeBinding::dependencies, {}, {}, &home::HomeBinding::controller};
    return route;
}

} // namespace wendro::shell
