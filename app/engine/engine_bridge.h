#pragma once

// The bridge's entry object: loads the transfer engine library once, checks that it was built
// from the same bridge schema, and wires the bridge runtime to it. The state is never released.
#include "engine/engine_library.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace wendro::engine {

class EngineBridgeApi;
class EngineRuntime;

// The content hash of the bridge schema this application was built from.
std::uint32_t applicationContentHash();

class EngineBridge {
public:
    // The process's bridge, located from the environment when it is initialised.
    static EngineBridge &instance();
    explicit EngineBridge(std::optional<EngineLibraryLocation> location = std::nullopt);
    ~EngineBridge();
    EngineBridge(const EngineBridge &) = delete;
    EngineBridge &operator=(const EngineBridge &) = delete;

    // Fails with a state error when called a second time or when the content hashes differ, and
    // with the loader's argument error when no candidate opens.
    QCoro::Task<void> init();
    bool isInitialized() const { return _state != nullptr; }

    // The call table; a state error before init.
    EngineBridgeApi &api();
    EngineRuntime &runtime();
    EngineLibrary &library();

private:
    struct State;
    std::optional<EngineLibraryLocation> _location;
    std::unique_ptr<State> _state;
};

} // namespace wendro::engine
