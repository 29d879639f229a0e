#include "quick_incoming_transfer_dialog_host.h"

#include "core/errors.h"
#include "modules/peer_transfer/controllers/incoming_transfer_dialog_state.h"
#include "navigator_dialog_host.h"

#include <QUrl>

namespace wendro::peer_transfer {

QuickIncomingTransferDialogHost::QuickIncomingTransferDialogHost(std::shared_ptr<NavigatorDialogHost> dialogs)
    : _dialogs(std::move(dialogs))
{
}

QCoro::Task<void> QuickIncomingTransferDialogHost::showDialog(std::shared_ptr<IncomingTransferPresentation> presentation)
{
    auto *state = new IncomingTransferDialogState(std::move(presentation));
    QObject *dialog = _dialogs->open(QUrl(QString::fromLatin1(kDialogUrl)),
                                     {{QStringLiteral("dialogState"), QVariant::fromValue(state)}});
    if (!dialog) {
        delete state;
        throw core::StateError(QStringLiteral("the incoming transfer dialog could not be opened"));
    }
    state->setParent(dialog);
    _dialog = dialog;
    _state = state;

    channel::OneShotEvent closed;
    QObject::connect(state, &IncomingTransferDialogState::closeRequested, dialog,
                     [dialog] { QMetaObject::invokeMethod(dialog, "close"); });
    // The popup tells its state when it has closed (its exit transition included); a popup
    // destroyed first destroys its state, which tells the same.
    QPointer<QObject> guarded(dialog);
    std::weak_ptr<NavigatorDialogHost> dialogs = _dialogs;
    QObject::connect(state, &IncomingTransferDialogState::dialogClosed, state, [this, guarded, dialogs, closed]() mutable {
        if (_dialog == guarded)
            _dialog.clear();
        if (auto host = dialogs.lock(); host && guarded)
            host->close(guarded);
        closed.set({});
    });
    co_await closed;
}

void QuickIncomingTransferDialogHost::showOfferEnded(IncomingOfferEnd end)
{
    if (IncomingTransferDialogState *state = _state; state && _dialog)
        state->markOfferEnded(end);
    else
        closeDialog();
}

void QuickIncomingTransferDialogHost::closeDialog()
{
    if (QObject *dialog = _dialog)
        QMetaObject::invokeMethod(dialog, "close");
}

} // namespace wendro::peer_transfer
