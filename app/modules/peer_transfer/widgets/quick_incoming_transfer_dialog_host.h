#pragma once

// Opens the incoming-transfer dialog as a modal popup in the application's window, above
// whichever page is current (and above the toasts).
#include "channel/one_shot.h"
#include "modules/peer_transfer/services/incoming_transfer_dialog_host.h"

#include <QPointer>

#include <functional>

class QObject;
class QQuickView;

namespace wendro::peer_transfer {

class QuickIncomingTransferDialogHost : public IncomingTransferDialogHost {
public:
    static constexpr const char *kDialogUrl = "qrc:/Wendro/PeerTransfer/widgets/IncomingTransferDialog.qml";
    using WindowProvider = std::function<QQuickView *()>;

    // Without a provider the application's window is the first top-level QQuickView.
    explicit QuickIncomingTransferDialogHost(WindowProvider window = {});

    QCoro::Task<void> showDialog(std::shared_ptr<IncomingTransferPresentation> presentation) override;
    bool isDialogOpen() const override { return !_dialog.isNull(); }
    void closeDialog() override;

    // The open dialog's popup, for tests.
    QObject *dialog() const { return _dialog; }

    static QQuickView *applicationWindow();

private:
    WindowProvider _window;
    QPointer<QObject> _dialog;
};

} // namespace wendro::peer_transfer
