#include "home_controller.h"

#include "l10n/app_l10n.h"
#include "shell/app_route.h"

namespace wendro::home {

HomeController::HomeController(std::shared_ptr<peer_transfer::PeerTransferController> peerTransfer, QObject *parent)
    : QObject(parent), _peerTransfer(std::move(peerTransfer))
{
    if (_peerTransfer)
        shell::setCppOwnership(_peerTransfer.get());
}

QString HomeController::title() const
{
    return l10n::appL10n().homeTitle();
}

} // namespace wendro::home
