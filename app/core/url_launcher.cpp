/*
 * Hands the address to the desktop through Qt and returns Qt's answer.
 */
#include "url_launcher.h"

#include <QDesktopServices>

namespace wendro::core {

bool DesktopServicesUrlLauncher::openExternal(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace wendro::core
