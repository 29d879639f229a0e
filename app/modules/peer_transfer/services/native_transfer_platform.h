#pragma once

// The host's transfer platform as the transfer services see it.
#include "modules/peer_transfer/domain/platform_operation.h"

#include <QCoroTask>

namespace wendro::peer_transfer {

class NativeTransferPlatform {
public:
    virtual ~NativeTransferPlatform() = default;

    // Runs one platform operation on the host. A host failure is a result with errorCode set;
    // the task fails only when the operation could not be carried out at all.
    virtual QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) = 0;
};

} // namespace wendro::peer_transfer
