#include "permissions_controller.h"
#include "modules/permissions/permissions_logging.h"

#include "core/error_reporter.h"
#include "core/platform_plugins.h"
#include "l10n/app_l10n.h"
#include "shell/custom_toast.h"

namespace wendro::permissions {

QString PermissionsController::title() const
{
    return l10n::appL10n().privacyTitle();
}

const QUrl &PermissionsController::privacyPolicyUrl()
{
    static const QUrl url = [] {
        QUrl parsed;
        parsed.setScheme(QStringLiteral("https"));
        parsed.setHost(QStringLiteral(WENDRO_PRIVACY_POLICY_HOST));
        parsed.setPath(QStringLiteral("/privacy"));
        return parsed;
    }();
    return url;
}

const QString &PermissionsController::contactEmail()
{
    static const QString email = QStringLiteral(WENDRO_PRIVACY_CONTACT_EMAIL);
    return email;
}

void PermissionsController::openPrivacyPolicy()
{
    bool opened = false;
    try {
        auto launcher = core::PlatformPlugins::instance().urlLauncher();
        opened = launcher && privacyPolicyUrl().isValid() && launcher->openExternal(privacyPolicyUrl());
    } catch (...) {
        qCWarning(lcPrivacy).noquote() << QStringLiteral("[Privacy] 打开隐私政策出错 error=%1")
                                              .arg(core::describeException(std::current_exception()));
        opened = false;
    }
    if (!opened) {
        qCWarning(lcPrivacy).noquote() << QStringLiteral("[Privacy] 无法打开隐私政策 url=%1").arg(privacyPolicyUrl().toString());
        shell::CustomToast::fail(l10n::appL10n().privacyOpenPolicyFailed());
    }
}

} // namespace wendro::permissions
