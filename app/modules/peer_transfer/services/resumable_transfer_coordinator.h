#pragma once

// The resumable task of every device-to-device transfer, as its two users see it: the transfer
// controller begins and abandons outgoing tasks; the incoming-offer coordinator finds, begins,
// reactivates and forgets incoming ones. The production class is
// StoredResumableTransferCoordinator (services/resumable/).
#include "infrastructure/transfer_records/transfer_records.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"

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
    // Gives a task up for good (the host drops its partial data); none does nothing.
    virtual QCoro::Task<void> abandon(std::optional<QString> transferId) = 0;

    // For the incoming-offer coordinator. The defaults are those of a coordinator that keeps no
    // incoming tasks: no stored task is ever found, and beginning or forgetting one does nothing.
    //
    // The stored incoming task that a resumed offer may continue without asking: only when the
    // offer asks for a resume, carries a transfer id, comes from exactly the device id that task
    // was received from (the id the engine verified for the offer), the task has not expired and
    // its name, size, kind and counts equal the offer's. Otherwise none.
    virtual std::optional<ResumableTransferTask> incomingTaskFor(const IncomingTransferOffer &offer) const
    {
        (void)offer;
        return std::nullopt;
    }
    // Makes a task found by incomingTaskFor the running one, with its saved progress; call it
    // before accepting the resumed offer.
    virtual void activateIncomingResume(const ResumableTransferTask &task) { (void)task; }
    // Stores and activates the task of an accepted offer; call it after the history record
    // began and before accepting. An offer without a transfer id of 32 lower-case hexadecimal
    // digits fails with a format error and must not be accepted. Partial data that the host
    // holds under the same transfer id for another device is dropped first.
    virtual QCoro::Task<void> beginIncoming(IncomingTransferOffer offer)
    {
        (void)offer;
        co_return;
    }
    // Forgets the running task when it is this id (for an acceptance that did not start); the
    // task stays stored.
    virtual void deactivate(const QString &transferId) { (void)transferId; }
};

} // namespace wendro::peer_transfer
