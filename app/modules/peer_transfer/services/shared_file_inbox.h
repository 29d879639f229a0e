#pragma once

// Files that other applications share into this one, as the host queues them.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>

#include <optional>

namespace wendro::peer_transfer {

class SharedFileInbox {
public:
    virtual ~SharedFileInbox() = default;
    // The next shared file, or nothing when the inbox is empty.
    virtual QCoro::Task<std::optional<TransferFile>> takeSharedFile() = 0;
    virtual void dispose() = 0;
};

} // namespace wendro::peer_transfer
