#pragma once

// The application's view of the engine's transfer session: one stream of snapshots for the
// transfers of both directions, cancelling, releasing a picked source, disposing at shutdown.
#include "modules/peer_transfer/domain/transfer_records.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

namespace wendro::peer_transfer {

class TransferSessionRepository {
public:
    virtual ~TransferSessionRepository() = default;

    // A new single-subscription stream; every listener receives every snapshot from the moment
    // it subscribed.
    virtual QCoro::AsyncGenerator<TransferSnapshot> watch() = 0;
    virtual QCoro::Task<void> cancel() = 0;
    virtual QCoro::Task<void> releaseSource(TransferFile file) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace wendro::peer_transfer
