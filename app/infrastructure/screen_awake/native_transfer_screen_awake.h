#pragma once

// The keep-awake switch through the platform channel client.
#include "infrastructure/screen_awake/transfer_screen_awake_coordinator.h"
#include "infrastructure/transfer/native_transfer_platform.h"

#include <memory>

namespace wendro::peer_transfer {

class NativeTransferScreenAwake : public ScreenAwakePlatform {
public:
    explicit NativeTransferScreenAwake(std::shared_ptr<NativeTransferPlatform> platform) : _platform(std::move(platform)) {}

    QCoro::Task<void> setKeepScreenAwake(bool enabled) override { return _platform->setKeepScreenAwake(enabled); }

private:
    std::shared_ptr<NativeTransferPlatform> _platform;
};

} // namespace wendro::peer_transfer
