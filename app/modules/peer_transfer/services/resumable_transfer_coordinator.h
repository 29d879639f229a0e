#pragma once

// The resumable task of every device-to-device transfer, as the outgoing side of the transfer
// controller uses it.
#include "modules/peer_transfer/domain/transfer_records.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace wendro::peer_transfer {

class ResumableTransferCoordinator {
public:
    virtual ~ResumableTransferCoordinator() = default;

    // Creates (or reactivates) the task of sending `file` to `peer` and returns the file
    // carrying the task's transfer id. A failed retain or store write reaches the caller.
    // Arguments by value: the coroutine outlives the caller's frame.
    virtual QCoro::Task<TransferFile> beginOutgoing(TransferFile file, NearbyPeer peer) = 0;
    // Gives a task up for good; none does nothing.
    virtual QCoro::Task<void> abandon(std::optional<QString> transferId) = 0;
};

} // namespace wendro::peer_transfer
