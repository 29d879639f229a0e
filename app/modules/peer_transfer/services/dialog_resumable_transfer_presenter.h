#pragma once

// The resume prompt as a modal dialog of the navigation layer, and a resume's failure as a
// failure toast.
#include "modules/peer_transfer/services/resumable/resumable_transfer_presenter.h"
#include "modules/peer_transfer/services/navigator_dialog_host.h"

#include <memory>

namespace wendro::peer_transfer {

class DialogResumableTransferPresenter final : public ResumableTransferPresenter {
public:
    static constexpr const char *kDialogUrl = "qrc:/Wendro/PeerTransfer/widgets/ResumableTransferDialog.qml";

    explicit DialogResumableTransferPresenter(std::shared_ptr<NavigatorDialogHost> dialogs);

    // `later` at once, showing nothing, while another dialog of the navigation layer is open or
    // no window can show one; else the button's decision, or `later` when the dialog goes away
    // without one. A tap outside or Escape does not close it.
    QCoro::Task<ResumableTransferDecision> showInterruptedTask(NearbyPeer peer, ResumableTransferTask task) override;
    void showResumeFailure(const QString &message) override;

private:
    std::shared_ptr<NavigatorDialogHost> _dialogs;
};

} // namespace wendro::peer_transfer
