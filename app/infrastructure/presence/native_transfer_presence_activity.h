#pragma once

// The host's presence activity through the platform channel client.
#include "infrastructure/presence/engine_peer_presence_repository.h"
#include "infrastructure/transfer/native_transfer_platform.h"

#include <memory>

namespace wendro::peer_transfer {

class NativeTransferPresenceActivity : public PresenceActivityPlatform {
public:
    explicit NativeTransferPresenceActivity(std::shared_ptr<NativeTransferPlatform> platform)
        : _platform(std::move(platform))
    {
    }

    QCoro::Task<void> startPresencePlatform() override { return _platform->startPresencePlatform(); }
    QCoro::Task<void> stopPresencePlatform() override { return _platform->stopPresencePlatform(); }

private:
    std::shared_ptr<NativeTransferPlatform> _platform;
};

} // namespace wendro::peer_transfer
