/*
 * Asks the binding for its dependencies first, then loads the root QML into the host's view, and
 * throws a StateError that joins the view's errors when the load fails.
 */
#include "my_app.h"

#include "app_binding.h"
#include "core/errors.h"

#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

namespace wendro::shell {

MyApp::MyApp(AppBinding &binding, QObject *parent) : QObject(parent), _binding(binding) {}

void MyApp::run(QQuickView *view)
{
    _binding.dependencies();
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(QUrl(QString::fromLatin1(kRootUrl)));
    // A qrc source loads at once, so the status is already final here.
    if (view->status() == QQuickView::Error) {
        QStringList errors;
        for (const auto &error : view->errors())
            errors.append(error.toString());
        throw core::StateError(QStringLiteral("root view failed to load: %1").arg(errors.join(QStringLiteral("; "))));
    }
}

} // namespace wendro::shell
