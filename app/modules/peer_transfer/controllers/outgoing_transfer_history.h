#pragma once

// The history record of an outgoing transfer as the transfer controller writes it: begun
// before the offer, finished here only when the send fails before the engine reports anything
// or is withdrawn (the history tracker follows the session's snapshots itself).
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <optional>

namespace wendro::peer_transfer {

class OutgoingTransferHistory {
public:
    virtual ~OutgoingTransferHistory() = default;

    // Writes the in-progress record and gives its identifier; a failed write fails the call.
    virtual QCoro::Task<QString> beginOutgoing(TransferFile file, NearbyPeer peer, std::optional<QString> transferId) = 0;
    // These act only on the open record's identifier; any other, or none, is ignored.
    virtual void finishFailure(std::optional<QString> historyId, QString code,
                               std::optional<QString> message = std::nullopt) = 0;
    virtual void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) = 0;
    // Removes the record (a declined offer leaves none).
    virtual QCoro::Task<void> discard(std::optional<QString> historyId) = 0;
};

} // namespace wendro::peer_transfer
