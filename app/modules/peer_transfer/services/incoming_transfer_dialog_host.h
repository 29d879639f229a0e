#pragma once

// Where the incoming-offer presenter opens its dialog: one modal dialog at a time over whatever
// page is current.
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"

#include <QCoroTask>

#include <memory>

namespace wendro::peer_transfer {

class IncomingTransferDialogHost {
public:
    virtual ~IncomingTransferDialogHost() = default;
    // Opens the dialog of the presentation and completes once it has closed; fails when it
    // cannot be opened. Argument by value: the coroutine outlives the caller's frame.
    virtual QCoro::Task<void> showDialog(std::shared_ptr<IncomingTransferPresentation> presentation) = 0;
    virtual bool isDialogOpen() const = 0;
    // Closes the open dialog, whichever view it shows; nothing when none is open.
    virtual void closeDialog() = 0;
    // The open dialog's offer ended without a decision: it tells so and offers Close. Without
    // a way to tell, the dialog closes.
    virtual void showOfferEnded(IncomingOfferEnd end)
    {
        (void)end;
        closeDialog();
    }
};

} // namespace wendro::peer_transfer
