#pragma once

// Decides into which folder an accepted transfer goes: the host's kept default, else one the
// user picks now. Keeps no state: every call asks the host again.
#include "infrastructure/transfer/foreground_operation_guard.h"
#include "infrastructure/transfer/native_transfer_platform.h"

#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class DefaultDestinationRepository {
public:
    DefaultDestinationRepository(std::shared_ptr<NativeTransferPlatform> platform,
                                 std::shared_ptr<ForegroundOperationGuard> lifecycle);

    // Nothing when the host keeps no default or lost access to it (the default is then cleared).
    QCoro::Task<std::optional<ReceiveDestination>> loadCurrent();
    // Nothing when the user cancels.
    QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory();
    QCoro::Task<std::optional<ReceiveDestination>> resolveForAcceptance();
    QCoro::Task<void> releaseRuntime(ReceiveDestination destination);

private:
    std::shared_ptr<NativeTransferPlatform> _platform;
    std::shared_ptr<ForegroundOperationGuard> _lifecycle;
};

} // namespace wendro::peer_transfer
