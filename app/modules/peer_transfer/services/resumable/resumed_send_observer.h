#pragma once

// Whoever shows a resumed send to the person who pressed Resume Sending, the way a first send is
// shown: the resumable transfer coordinator tells it when the resumed send starts, when the
// engine took its offer (the session's snapshots follow on the shared stream) and when it ended
// before that. All on the UI thread.
#include "infrastructure/transfer_records/transfer_records.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_task.h"

#include <QString>

namespace wendro::peer_transfer {

class ResumedSendObserver {
public:
    virtual ~ResumedSendObserver() = default;

    // The person chose to resume `task` to `peer`; the retained source is restored, checked and
    // offered again next.
    virtual void resumedSendStarting(const ResumableTransferTask &task, const NearbyPeer &peer) = 0;
    // The engine took the resumed offer of this transfer.
    virtual void resumedSendOffered(const QString &transferId) = 0;
    // The resumed send of this transfer ended before the engine took it; `code` names the error
    // ("internal" for an unexpected one).
    virtual void resumedSendFailed(const QString &transferId, const QString &code) = 0;
};

} // namespace wendro::peer_transfer
