#pragma once

// Shows the presented offer in the incoming-transfer dialog, one dialog at a time, with the
// host's attention request while it shows. A newer offer replaces one that is waiting and
// closes the one that is showing; a withdrawn offer's dialog closes without any decision.
// The show sequence belongs to its task scope: when the presenter goes away while a dialog
// shows, the sequence ends once that dialog has (the attention request is taken back) and the
// shows waiting for it complete.
#include "channel/one_shot.h"
#include "core/task_scope.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "modules/peer_transfer/services/incoming_transfer_dialog_host.h"
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"

#include <QString>

#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class DialogIncomingTransferPresenter : public IncomingTransferPresenter {
public:
    DialogIncomingTransferPresenter(std::shared_ptr<NativeTransferPlatform> attentionPlatform,
                                    std::shared_ptr<IncomingTransferDialogHost> dialogs);
    ~DialogIncomingTransferPresenter() override;

    // Completes when no dialog is shown or waiting any more (at once when this offer is shown
    // or waiting already and no show sequence runs); fails with a failure to open a dialog.
    QCoro::Task<void> show(std::shared_ptr<IncomingTransferPresentation> presentation) override;
    QCoro::Task<void> dismiss(QString offerId) override;
    // A waiting offer is dropped; the shown dialog tells how its offer ended and stays until
    // it is closed or a newer offer takes its place.
    QCoro::Task<void> endOffer(QString offerId, IncomingOfferEnd end) override;

    std::optional<QString> activeOfferId() const { return _activeOfferId; }
    std::optional<QString> pendingOfferId() const;
    bool isRunning() const { return _presentationRun.has_value(); }

private:
    void _closeActiveDialog();
    QCoro::Task<void> _showPendingPresentations();
    static QCoro::Task<void> _requestAttention(std::shared_ptr<NativeTransferPlatform> platform);
    static QCoro::Task<void> _cancelAttention(std::shared_ptr<NativeTransferPlatform> platform);

    std::shared_ptr<NativeTransferPlatform> _attentionPlatform;
    std::shared_ptr<IncomingTransferDialogHost> _dialogs;
    std::optional<QString> _activeOfferId;
    std::shared_ptr<IncomingTransferPresentation> _pendingPresentation;
    std::optional<channel::OneShotEvent> _presentationRun;
    bool _closingActiveDialog = false;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
