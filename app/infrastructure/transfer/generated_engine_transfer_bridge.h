#pragma once

// Owns the one transfer-session engine of the process and turns its records and errors into
// the application's.
#include "channel/one_shot.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "engine/engine_bridge_api.h"
#include "infrastructure/transfer/native_transfer_platform.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class GeneratedEngineTransferBridge {
public:
    // `api` is the engine call table; the platform serves releaseSource.
    GeneratedEngineTransferBridge(NativeTransferPlatform &platform, engine::EngineBridgeApi &api);
    ~GeneratedEngineTransferBridge();
    GeneratedEngineTransferBridge(const GeneratedEngineTransferBridge &) = delete;
    GeneratedEngineTransferBridge &operator=(const GeneratedEngineTransferBridge &) = delete;

    // The session engine id, created for the first read (on the next turn of the event loop)
    // and shared by every later one.
    QCoro::Task<engine::U64> engineId();
    // The same pending id for other owners (the presence repository).
    std::function<QCoro::Task<engine::U64>()> engineIdProvider();

    core::Subscription<TransferSnapshot> watch();
    QCoro::Task<void> cancel();
    QCoro::Task<void> releaseSource(TransferFile file);
    QCoro::Task<void> dispose();

private:
    QCoro::Task<void> watchLoop(core::StreamWriter<TransferSnapshot> out);

    NativeTransferPlatform &_platform;
    engine::EngineBridgeApi &_api;
    std::optional<channel::OneShot<engine::U64>> _engineId;
    bool _disposed = false;
    // The session engine's creation; its token ends with the disposal or the bridge.
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
