#include "quick_incoming_transfer_dialog_host.h"

#include "core/errors.h"
#include "incoming_transfer_dialog_state.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>

namespace wendro::peer_transfer {

QuickIncomingTransferDialogHost::QuickIncomingTransferDialogHost(WindowProvider window) : _window(std::move(window))
{
    if (!_window)
        _window = &QuickIncomingTransferDialogHost::applicationWindow;
}

QQuickView *QuickIncomingTransferDialogHost::applicationWindow()
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (auto *view = qobject_cast<QQuickView *>(window); view && view->rootObject())
            return view;
    }
    return nullptr;
}

QCoro::Task<void> QuickIncomingTransferDialogHost::showDialog(std::shared_ptr<IncomingTransferPresentation> presentation)
{
    QQuickView *view = _window();
    if (!view || !view->engine() || !view->contentItem())
        throw core::StateError(QStringLiteral("no window to show the incoming transfer dialog in"));

    QQmlComponent component(view->engine(), QUrl(QString::fromLatin1(kDialogUrl)));
    if (!component.isReady())
        throw core::StateError(QStringLiteral("incoming transfer dialog failed to load: ") + component.errorString());
    auto *state = new IncomingTransferDialogState(std::move(presentation));
    QObject *dialog = component.createWithInitialProperties(
        {{QStringLiteral("dialogState"), QVariant::fromValue(state)},
         {QStringLiteral("parent"), QVariant::fromValue(view->contentItem())}});
    if (!dialog) {
        delete state;
        throw core::StateError(QStringLiteral("incoming transfer dialog failed to load: ") + component.errorString());
    }
    state->setParent(dialog);
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    _dialog = dialog;

    channel::OneShotEvent closed;
    QObject::connect(state, &IncomingTransferDialogState::closeRequested, dialog,
                     [dialog] { QMetaObject::invokeMethod(dialog, "close"); });
    // The popup tells its state when it has closed (its exit transition included); a popup
    // destroyed first destroys its state, which tells the same.
    QPointer<QObject> guarded(dialog);
    QObject::connect(state, &IncomingTransferDialogState::dialogClosed, state, [this, guarded, closed]() mutable {
        if (_dialog == guarded)
            _dialog.clear();
        if (guarded)
            guarded->deleteLater();
        closed.set({});
    });
    QMetaObject::invokeMethod(dialog, "open");
    co_await closed;
}

void QuickIncomingTransferDialogHost::closeDialog()
{
    if (QObject *dialog = _dialog)
        QMetaObject::invokeMethod(dialog, "close");
}

} // namespace wendro::peer_transfer
