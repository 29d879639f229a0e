#include "navigator_dialog_host.h"

#include "modules/peer_transfer/services/resumable/resumable_logging.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

namespace wendro::peer_transfer {

void NavigatorDialogHost::attach(QQmlEngine *engine, QQuickItem *parentItem)
{
    _engine = engine;
    _parentItem = parentItem;
}

QObject *NavigatorDialogHost::make(const QUrl &component, const QVariantMap &properties)
{
    if (!_engine || !_parentItem) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Dialog] no window to show a dialog in url=%1").arg(component.toString());
        return nullptr;
    }
    QQmlComponent maker(_engine, component);
    if (!maker.isReady()) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Dialog] dialog could not be loaded url=%1 error=%2")
                                             .arg(component.toString(), maker.errorString());
        return nullptr;
    }
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(_parentItem.data()));
    QObject *dialog = maker.createWithInitialProperties(initial, _engine->rootContext());
    if (!dialog) {
        qCWarning(lcResume).noquote() << QStringLiteral("[Dialog] dialog could not be made url=%1 error=%2")
                                             .arg(component.toString(), maker.errorString());
        return nullptr;
    }
    return dialog;
}

QObject *NavigatorDialogHost::open(const QUrl &component, const QVariantMap &properties)
{
    QObject *dialog = make(component, properties);
    if (!dialog)
        return nullptr;
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(this);
    _dialogs.append(dialog);
    ++_openDialogs;
    Q_EMIT openDialogCountChanged();
    connect(dialog, &QObject::destroyed, this, [this, dialog] { forget(dialog); });
    QMetaObject::invokeMethod(dialog, "open");
    return dialog;
}

QObject *NavigatorDialogHost::show(const QUrl &component, const QVariantMap &properties)
{
    QObject *dialog = make(component, properties);
    if (!dialog)
        return nullptr;
    // Kept by its parent until its own destroy() once it closed.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::JavaScriptOwnership);
    dialog->setParent(this);
    QMetaObject::invokeMethod(dialog, "open");
    return dialog;
}

void NavigatorDialogHost::close(QObject *dialog)
{
    if (!_dialogs.contains(dialog))
        return;
    forget(dialog);
    QMetaObject::invokeMethod(dialog, "close");
    dialog->deleteLater();
}

void NavigatorDialogHost::forget(QObject *dialog)
{
    if (_dialogs.removeOne(dialog)) {
        --_openDialogs;
        Q_EMIT openDialogCountChanged();
    }
}

} // namespace wendro::peer_transfer
