#pragma once

// How the resumable transfer coordinator asks the user about an interrupted outgoing transfer
// whose receiving device is back, and tells that a resume did not start.
#include "infrastructure/transfer_records/transfer_records.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"

#include <QCoroTask>
#include <QString>

namespace wendro::peer_transfer {

enum class ResumableTransferDecision { continueTransfer, later, deleteTask };

class ResumableTransferPresenter {
public:
    virtual ~ResumableTransferPresenter() = default;

    // `peer` is the task's receiving device, nearby and ready now. Arguments by value: the
    // coroutine outlives the caller's frame.
    virtual QCoro::Task<ResumableTransferDecision> showInterruptedTask(NearbyPeer peer, ResumableTransferTask task) = 0;
    virtual void showResumeFailure(const QString &message) = 0;
};

} // namespace wendro::peer_transfer
