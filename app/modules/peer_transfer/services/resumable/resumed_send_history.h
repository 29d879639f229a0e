#pragma once

// The history record of a resumed send, as the resumable transfer coordinator writes it: begun
// with the first attempt's start time, so that all attempts of one transfer are one row.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>

namespace wendro::peer_transfer {

class ResumedSendHistory {
public:
    virtual ~ResumedSendHistory() = default;

    // Writes the in-progress record and gives its identifier; a failed write fails the call.
    virtual QCoro::Task<QString> beginOutgoing(TransferFile file, NearbyPeer peer, QString transferId,
                                               QDateTime startedAt) = 0;
    virtual void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) = 0;
    // Removes the record (a declined offer leaves none).
    virtual QCoro::Task<void> discard(std::optional<QString> historyId) = 0;
};

} // namespace wendro::peer_transfer
