#pragma once

// What the incoming-offer coordinator needs of the resumable tasks of received transfers: find
// the stored task an offer resumes, make a stored task the active one, store the task of a new
// acceptance, and let a task go. A coordinator without it keeps no resumable tasks.
#include "modules/peer_transfer/domain/transfer_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

namespace wendro::peer_transfer {

// The parts of a stored incoming task that an acceptance uses.
struct IncomingResumableTask {
    QString transferId;
    // When the task was first created; a resumed receive keeps its history row's start time.
    QDateTime createdAt;
};

class IncomingResumableTasks {
public:
    virtual ~IncomingResumableTasks() = default;

    // The stored, unexpired incoming task that the offer resumes: the same transfer id, sent by
    // the same (engine-verified) device id, with the same name, size, folder flag and counts.
    // Nothing when none matches. Arguments by value: the coroutine outlives the caller's frame.
    virtual QCoro::Task<std::optional<IncomingResumableTask>> incomingTaskFor(IncomingTransferOffer offer) = 0;
    // Makes the stored task the active one, with the byte count it saved.
    virtual QCoro::Task<void> activateIncomingResume(IncomingResumableTask task) = 0;
    // Stores the task of an offer being accepted now and makes it the active one.
    virtual QCoro::Task<void> beginIncoming(IncomingTransferOffer offer) = 0;
    // The task stops being the active one; it stays stored.
    virtual void deactivate(QString transferId) = 0;
    // Gives the task up for good; an unknown or absent id does nothing.
    virtual QCoro::Task<void> abandon(std::optional<QString> transferId) = 0;
};

} // namespace wendro::peer_transfer
