#pragma once

// The history record of a received transfer as the incoming-offer coordinator writes it: begun
// before the engine takes the offer, finished here only when the acceptance fails (the history
// tracker follows the session's snapshots itself).
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>

namespace wendro::peer_transfer {

class IncomingTransferHistory {
public:
    virtual ~IncomingTransferHistory() = default;

    // Writes the in-progress record and gives its identifier; a failed write fails the call.
    virtual QCoro::Task<QString> beginIncoming(IncomingTransferOffer offer, std::optional<QDateTime> startedAt) = 0;
    // Acts only on the open record's identifier; any other, or none, is ignored.
    virtual void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) = 0;
    // An offer that was shown and ran out unanswered: a finished row of its own, beside any
    // record that is open.
    virtual void recordExpiredOffer(IncomingTransferOffer offer) = 0;
};

} // namespace wendro::peer_transfer
