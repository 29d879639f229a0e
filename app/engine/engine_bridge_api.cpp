#include "engine/engine_bridge_api.h"

#include "engine/engine_bridge.h"
#include "engine/engine_runtime.h"

#include <type_traits>

namespace wendro::engine {

namespace {

// createTransferSessionEngine declares no error record: an error reply cannot be parsed.
constexpr bool declaresErrorRecord(FunctionId id)
{
    return id != FunctionId::createTransferSessionEngine;
}

// An argument as it goes into the call's record: a call-back is registered with the runtime and
// crosses as its handle, everything else as it is.
template<typename T>
T argumentOf(EngineRuntime &, T value)
{
    return value;
}

Callback argumentOf(EngineRuntime &runtime, PlatformCallback callback)
{
    return runtime.registerCallback(std::move(callback));
}

// The runtime by reference: the bridge's state holds it and is never released.
template<typename Args>
QCoro::Task<void> callUnit(EngineRuntime &runtime, FunctionId id, Args args)
{
    co_await runtime.call<Args, Unit>(id, std::move(args), declaresErrorRecord(id));
}

// The runtime by reference, as for callUnit.
template<typename R, typename Args>
QCoro::Task<AppType<R>> callEngine(EngineRuntime &runtime, FunctionId id, Args args)
{
    if constexpr (std::is_same_v<R, Unit>)
        return callUnit(runtime, id, std::move(args));
    else
        return runtime.call<Args, R>(id, std::move(args), declaresErrorRecord(id));
}

// Streams fail the same way before the bridge is initialised, when they are listened to.
template<typename T>
QCoro::AsyncGenerator<T> failedStream(std::exception_ptr error)
{
    std::rethrow_exception(error);
    co_return;
}

template<typename T, typename Fn>
QCoro::AsyncGenerator<T> openStream(Fn open)
{
    try {
        return open(EngineBridge::instance().api());
    } catch (...) {
        return failedStream<T>(std::current_exception());
    }
}

} // namespace

// The record of a call's arguments, filled in by name from the parameters (a stream's sink is
// the runtime's).
#define WEND_FILL(K, name) WEND_PICK(WEND_SKIP_##K, WEND_FILL_)(K, name)
#define WEND_FILL_(K, name) args.name = argumentOf(_runtime, std::move(name));

#define WEND_DEFINE_IMPL_CALL(id, name, R)                                   \
    WEND_CALL_SIGNATURE(EngineBridgeApiImpl::, name)                         \
    {                                                                        \
        name##Args args;                                                     \
        WEND_ARGS_##name(WEND_FILL)                                          \
        return callEngine<R>(_runtime, FunctionId::name, std::move(args));   \
    }
#define WEND_DEFINE_IMPL_STREAM(id, name, Item)                                         \
    WEND_STREAM_SIGNATURE(EngineBridgeApiImpl::, name)                                  \
    {                                                                                   \
        name##Args args;                                                                \
        WEND_ARGS_##name(WEND_FILL)                                                     \
        return _runtime.stream<name##Args, Item>(FunctionId::name, std::move(args));    \
    }
WEND_SCHEMA_CALLS(WEND_DEFINE_IMPL_CALL)
WEND_SCHEMA_STREAMS(WEND_DEFINE_IMPL_STREAM)
#undef WEND_DEFINE_IMPL_CALL
#undef WEND_DEFINE_IMPL_STREAM
#undef WEND_FILL
#undef WEND_FILL_

// The top-level calls are coroutines, so that the state error before init reaches the caller
// when it awaits the call.
#define WEND_DEFINE_FREE_CALL(id, name, R)                                            \
    WEND_CALL_SIGNATURE(, name)                                                       \
    {                                                                                 \
        co_return co_await EngineBridge::instance().api().name(WEND_FORWARDED(name)); \
    }
#define WEND_DEFINE_FREE_STREAM(id, name, Item)                                                     \
    WEND_STREAM_SIGNATURE(, name)                                                                   \
    {                                                                                               \
        return openStream<Item>([&](EngineBridgeApi &api) { return api.name(WEND_FORWARDED(name)); }); \
    }
WEND_SCHEMA_CALLS(WEND_DEFINE_FREE_CALL)
WEND_SCHEMA_STREAMS(WEND_DEFINE_FREE_STREAM)
#undef WEND_DEFINE_FREE_CALL
#undef WEND_DEFINE_FREE_STREAM

ProcessEngineBridgeApi &ProcessEngineBridgeApi::instance()
{
    static ProcessEngineBridgeApi api;
    return api;
}

#define WEND_DEFINE_PROCESS(SIGNATURE, name)             \
    SIGNATURE(ProcessEngineBridgeApi::, name)            \
    {                                                    \
        return engine::name(WEND_FORWARDED(name));       \
    }
#define WEND_DEFINE_PROCESS_CALL(id, name, R) WEND_DEFINE_PROCESS(WEND_CALL_SIGNATURE, name)
#define WEND_DEFINE_PROCESS_STREAM(id, name, Item) WEND_DEFINE_PROCESS(WEND_STREAM_SIGNATURE, name)
WEND_SCHEMA_CALLS(WEND_DEFINE_PROCESS_CALL)
WEND_SCHEMA_STREAMS(WEND_DEFINE_PROCESS_STREAM)
#undef WEND_DEFINE_PROCESS_CALL
#undef WEND_DEFINE_PROCESS_STREAM
#undef WEND_DEFINE_PROCESS

} // namespace wendro::engine
