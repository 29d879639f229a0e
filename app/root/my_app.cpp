#include "my_app.h"

#include "app_binding.h"
#include "app_pages.h"
#include "core/errors.h"
#include "l10n/app_locale_controller.h"
#include "modules/peer_transfer/services/navigator_dialog_host.h"
#include "shell/accessible_enabled_state.h"
#include "shell/app_navigator.h"
#include "shell/custom_toast.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>

namespace wendro::shell {

MyApp::MyApp(AppBinding &binding, QObject *parent) : QObject(parent), _binding(binding) {}

void MyApp::run(QQuickView *view)
{
    _binding.dependencies();
    CustomToast::init();
    // The configuration counts as rebuilt after every language change: the toast settings
    // (their 2500 ms display duration among them) are restored then too.
    if (std::shared_ptr<l10n::AppLocaleController> locale = _binding.registry().find<l10n::AppLocaleController>()) {
        connect(locale.get(), &l10n::AppLocaleController::preferenceChanged, this, [] { CustomToast::init(); });
        connect(locale.get(), &l10n::AppLocaleController::languageChanged, this, [] { CustomToast::init(); });
    }
    auto &navigator = AppNavigator::instance();
    navigator.configure(AppPages::routes(), AppPages::unknownRoute(), &_binding.registry());

    // Qt 6.4 has no default import path for the modules compiled into resources.
    view->engine()->addImportPath(QString::fromLatin1(kImportPath));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Controls drawn disabled are reported disabled to screen readers.
    installAccessibleEnabledState();
    view->setSource(QUrl(QString::fromLatin1(kRootUrl)));
    if (view->status() == QQuickView::Error) {
        QStringList errors;
        for (const auto &error : view->errors())
            errors.append(error.toString());
        throw core::StateError(QStringLiteral("root view failed to load: %1").arg(errors.join(QStringLiteral("; "))));
    }
    if (auto *root = view->rootObject()) {
        navigator.setWindowWidth(root->width());
        // The navigation layer's dialogs are shown over the root item, whatever page is current.
        if (auto dialogs = _binding.registry().find<peer_transfer::NavigatorDialogHost>())
            dialogs->attach(view->engine(), root);
    }
    navigator.offAllNamed(QString::fromLatin1(AppPages::kInitialRoute));
}

} // namespace wendro::shell
