#pragma once

// Opens the incoming-transfer dialog as a modal popup of the navigation layer, above whichever
// page is current (and above the toasts).
#include "channel/one_shot.h"
#include "modules/peer_transfer/services/incoming_transfer_dialog_host.h"

#include <QPointer>

#include <memory>

class QObject;

namespace wendro::peer_transfer {

class IncomingTransferDialogState;
class NavigatorDialogHost;

class QuickIncomingTransferDialogHost : public IncomingTransferDialogHost {
public:
    static constexpr const char *kDialogUrl = "qrc:/Wendro/PeerTransfer/widgets/IncomingTransferDialog.qml";

    explicit QuickIncomingTransferDialogHost(std::shared_ptr<NavigatorDialogHost> dialogs);

    QCoro::Task<void> showDialog(std::shared_ptr<IncomingTransferPresentation> presentation) override;
    bool isDialogOpen() const override { return !_dialog.isNull(); }
    void closeDialog() override;
    void showOfferEnded(IncomingOfferEnd end) override;

    // The open dialog's popup, for tests.
    QObject *dialog() const { return _dialog; }

private:
    std::shared_ptr<NavigatorDialogHost> _dialogs;
    QPointer<QObject> _dialog;
    QPointer<IncomingTransferDialogState> _state;
};

} // namespace wendro::peer_transfer
