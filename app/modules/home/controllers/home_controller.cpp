#include "home_controller.h"

#include "l10n/app_l10n.h"

namespace wendro::home {

QString HomeController::title() const
{
    return l10n::appL10n().homeTitle();
}

} // namespace wendro::home
