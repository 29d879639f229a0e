#pragma once

// Lets the user choose what to send; each answer carries a source token the host owns.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace wendro::peer_transfer {

class NativeFilePicker {
public:
    virtual ~NativeFilePicker() = default;

    // Nothing when the user cancels.
    virtual QCoro::Task<std::optional<TransferFile>> pickSingleFile() = 0;
    // The photo-library picker of mobile hosts.
    virtual QCoro::Task<std::optional<TransferFile>> pickMediaFile() = 0;
    // A scanned folder of at most maxBytes, or nothing when the user cancels.
    virtual QCoro::Task<std::optional<TransferFile>> pickFolder(std::int64_t maxBytes) = 0;
};

} // namespace wendro::peer_transfer
