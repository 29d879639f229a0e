#include "host/platform/display_platform.h"

#include "host/single_instance.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QtGlobal>
#include <qpa/qplatformnativeinterface.h>

namespace wendro::host {

void choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray(kPreferredPlatforms));
}

void handStartupTokens(const StartupTokens &tokens)
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QStringLiteral("wayland"))) {
        if (!tokens.activation.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", tokens.activation);
        return;
    }
    if (platform != QStringLiteral("xcb") || tokens.startupId.isEmpty())
        return;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    const auto setStartupId = native ? reinterpret_cast<void (*)(const char *)>(
                                           native->nativeResourceFunctionForIntegration(QByteArrayLiteral("setstartupid")))
                                     : nullptr;
    if (setStartupId)
        setStartupId(tokens.startupId.constData());
}

} // namespace wendro::host
