#include "engine/engine_bridge.h"

#include "core/errors.h"
#include "engine/abi/bridge_content_hash.h"
#include "engine/engine_bridge_api.h"
#include "engine/engine_port_hub.h"
#include "engine/engine_runtime.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>

namespace wendro::engine {

namespace {

std::atomic<WendShutdownFn> g_shutdownHook{nullptr};

void runShutdownHook()
{
    EnginePortHub::instance().shutDown();
    if (WendShutdownFn hook = g_shutdownHook.exchange(nullptr))
        hook(nullptr);
}

} // namespace

std::uint32_t applicationContentHash()
{
    return WEND_BRIDGE_CONTENT_HASH;
}

struct EngineBridge::State {
    std::unique_ptr<EngineLibrary> library;
    std::unique_ptr<EngineRuntime> runtime;
    std::unique_ptr<EngineBridgeApiImpl> api;
};

EngineBridge &EngineBridge::instance()
{
    // Lives until the process ends, like the loaded library.
    static auto *bridge = new EngineBridge();
    return *bridge;
}

EngineBridge::EngineBridge(std::optional<EngineLibraryLocation> location) : _location(std::move(location)) {}

EngineBridge::~EngineBridge()
{
    // The engine may still hold handles of this runtime; the library stays loaded.
    if (_state) {
        (void)_state->library.release();
        (void)_state->runtime.release();
        (void)_state->api.release();
    }
}

QCoro::Task<void> EngineBridge::init()
{
    if (_state)
        throw core::StateError(QStringLiteral("EngineBridge.init() must only be called once; the bridge is already initialised"));
    const EngineLibraryLocation location = _location.value_or(EngineLibraryLocation::fromEnvironment());
    std::unique_ptr<EngineLibrary> library = EngineLibrary::open(location);

    const std::uint32_t expected = applicationContentHash();
    const std::uint32_t actual = library->contentHash();
    if (actual != expected)
        throw core::StateError(QStringLiteral("The bridge content hash of the application (%1) does not match the "
                                              "engine library's (%2); the library at %3 was built for another bridge")
                                   .arg(expected)
                                   .arg(actual)
                                   .arg(library->openedFrom()));

    auto state = std::make_unique<State>();
    state->runtime = std::make_unique<EngineRuntime>(*library);
    state->api = std::make_unique<EngineBridgeApiImpl>(*state->runtime);

    library->storePostMessage(&EnginePortHub::postMessage);
    const WendRuntimeApi runtimeApi{WEND_RUNTIME_API_MAJOR, WEND_RUNTIME_API_MINOR, &EnginePortHub::postMessage};
    if (const std::intptr_t status = library->initRuntimeApi(&runtimeApi); status != 0)
        throw core::StateError(QStringLiteral("The engine refused the bridge runtime (status %1)").arg(status));
    static std::atomic<bool> hookCreated{false};
    if (!hookCreated.exchange(true)) {
        g_shutdownHook.store(library->createShutdownCallback());
        if (QCoreApplication::instance())
            qAddPostRoutine(runShutdownHook);
        else
            std::atexit(runShutdownHook);
    }

    state->library = std::move(library);
    _state = std::move(state);
    co_return;
}

EngineBridgeApi &EngineBridge::api()
{
    if (!_state)
        throw core::StateError(QStringLiteral("The engine bridge has not been initialised; call EngineBridge.init() first"));
    return *_state->api;
}

EngineRuntime &EngineBridge::runtime()
{
    api();
    return *_state->runtime;
}

EngineLibrary &EngineBridge::library()
{
    api();
    return *_state->library;
}

} // namespace wendro::engine
