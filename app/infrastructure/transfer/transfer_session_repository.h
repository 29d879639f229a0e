#pragma once

// The application's view of the engine's transfer session: one stream of snapshots for the
// transfers of both directions, cancelling, releasing a picked source, disposing at shutdown.
#include "core/subscription.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>

namespace wendro::peer_transfer {

class TransferSessionRepository {
public:
    virtual ~TransferSessionRepository() = default;

    // A new subscription of its own; every listener receives every snapshot from the moment it
    // subscribed until it cancels. An engine failure arrives as one last failed snapshot.
    virtual core::Subscription<TransferSnapshot> watch() = 0;
    virtual QCoro::Task<void> cancel() = 0;
    virtual QCoro::Task<void> releaseSource(TransferFile file) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace wendro::peer_transfer
