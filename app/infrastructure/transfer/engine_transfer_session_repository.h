#pragma once

#include "infrastructure/transfer/generated_engine_transfer_bridge.h"
#include "infrastructure/transfer/transfer_session_repository.h"

namespace wendro::peer_transfer {

// The transfer session over the engine: every operation forwards to the engine bridge.
class EngineTransferSessionRepository : public TransferSessionRepository {
public:
    explicit EngineTransferSessionRepository(GeneratedEngineTransferBridge &bridge) : _bridge(bridge) {}

    core::Subscription<TransferSnapshot> watch() override { return _bridge.watch(); }
    QCoro::Task<void> cancel() override { return _bridge.cancel(); }
    QCoro::Task<void> releaseSource(TransferFile file) override { return _bridge.releaseSource(std::move(file)); }
    QCoro::Task<void> dispose() override { return _bridge.dispose(); }

private:
    GeneratedEngineTransferBridge &_bridge;
};

} // namespace wendro::peer_transfer
