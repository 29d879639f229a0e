#include "host/platform/display_platform.h"

#include <QByteArray>
#include <QtGlobal>

namespace wendro::host {

void choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray(kPreferredPlatforms));
}

} // namespace wendro::host
