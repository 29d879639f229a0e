#pragma once

// The engine call table: one operation per function id, arguments in wire order, results and
// errors decoded. Calls complete when the engine's reply arrives; streams are returned at once.
//
// Every layer here is expanded from the schema's call and stream lists, so a call is written in
// engine/abi/bridge_schema.h alone. A call X(id, name, R) whose arguments are X(K, field)... is
//     QCoro::Task<AppType<R>> name(AppType<K> field, ...)
// and a stream X(id, name, Item) is
//     QCoro::AsyncGenerator<Item> name(AppType<K> field, ...)
// without its Sink argument, which the runtime fills in. The kinds are bridge_types.h's (Text is
// QString, Opt<T> std::optional<T>, List<T> QList<T>, ...); a Callback is taken as a
// PlatformCallback and a Unit result is void. A call may take its parameters in another order
// than the wire's (WEND_APP_ORDER_<name> below). For example:
//     QCoro::Task<void> setReceiveEnabled(U64 presenceEngine, bool enabled);
//     QCoro::AsyncGenerator<QList<NearbyPeerDto>> watchNearbyPeers(U64 presenceEngine);
#include "engine/bridge_types.h"
#include "engine/platform_callback.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

namespace wendro::engine {

// A schema kind as the application's calls take or return it.
template<typename K>
struct AppTypeOf {
    using type = K;
};
template<>
struct AppTypeOf<Callback> {
    using type = PlatformCallback;
};
template<>
struct AppTypeOf<Unit> {
    using type = void;
};
template<typename K>
using AppType = typename AppTypeOf<K>::type;

// WEND_PICK(probe, fallback): the replacement of the macro `probe` when it is defined as
// `~, replacement`, and fallback when `probe` names no macro.
#define WEND_PICK(probe, fallback) WEND_PICK_(probe, fallback, ~)
#define WEND_PICK_(...) WEND_SECOND_(__VA_ARGS__)
#define WEND_SECOND_(first, second, ...) second
// A comma-separated list written as `, a , b`, without its leading comma.
#define WEND_TAIL(...) WEND_TAIL_(__VA_ARGS__)
#define WEND_TAIL_(first, ...) __VA_ARGS__

// The application's parameter order of a call: the schema's, except where WEND_APP_ORDER_<name>
// gives another. The arguments are filled in by name, so the wire order stays the schema's.
#define WEND_APP_ARGS(name) WEND_PICK(WEND_APP_ORDER_##name, WEND_ARGS_##name)
// The application names the device before its key; the wire carries the key first.
#define WEND_APP_ORDER_verifyDeviceIdentity ~, WEND_APP_ARGS_verifyDeviceIdentity
#define WEND_APP_ARGS_verifyDeviceIdentity(X) X(Text, deviceId) X(Bytes, publicKey)
#define WEND_COUNT_ARG(K, name) +1
static_assert(0 WEND_APP_ARGS_verifyDeviceIdentity(WEND_COUNT_ARG) == 0 WEND_ARGS_verifyDeviceIdentity(WEND_COUNT_ARG),
              "the application's order lists every argument of the call");
#undef WEND_COUNT_ARG

// One argument as the caller sees it; a stream's Sink is not the caller's.
#define WEND_SKIP_Sink ~, WEND_NO_ARG
#define WEND_NO_ARG(K, name)
#define WEND_PARAM(K, name) WEND_PICK(WEND_SKIP_##K, WEND_PARAM_)(K, name)
#define WEND_PARAM_(K, name) , AppType<K> name
#define WEND_FORWARD(K, name) WEND_PICK(WEND_SKIP_##K, WEND_FORWARD_)(K, name)
#define WEND_FORWARD_(K, name) , std::move(name)

// The parameter list and the forwarded arguments of a call or stream.
#define WEND_PARAMS(name) WEND_PARAMS_(WEND_APP_ARGS(name))
#define WEND_PARAMS_(ARGS) WEND_TAIL(ARGS(WEND_PARAM))
#define WEND_FORWARDED(name) WEND_FORWARDED_(WEND_APP_ARGS(name))
#define WEND_FORWARDED_(ARGS) WEND_TAIL(ARGS(WEND_FORWARD))

// The signatures, with a qualifier (nothing or the class) before the name.
#define WEND_CALL_SIGNATURE(scope, name) QCoro::Task<AppType<name##Result>> scope name(WEND_PARAMS(name))
#define WEND_STREAM_SIGNATURE(scope, name) QCoro::AsyncGenerator<name##Result> scope name(WEND_PARAMS(name))

#define WEND_DECLARE_PURE_CALL(id, name, R) virtual WEND_CALL_SIGNATURE(, name) = 0;
#define WEND_DECLARE_PURE_STREAM(id, name, R) virtual WEND_STREAM_SIGNATURE(, name) = 0;
#define WEND_DECLARE_OVERRIDE_CALL(id, name, R) WEND_CALL_SIGNATURE(, name) override;
#define WEND_DECLARE_OVERRIDE_STREAM(id, name, R) WEND_STREAM_SIGNATURE(, name) override;
#define WEND_DECLARE_FREE_CALL(id, name, R) WEND_CALL_SIGNATURE(, name);
#define WEND_DECLARE_FREE_STREAM(id, name, R) WEND_STREAM_SIGNATURE(, name);

class EngineRuntime;

class EngineBridgeApi {
public:
    virtual ~EngineBridgeApi() = default;

    // setTrustedDevices hands over the devices the user trusts (device ids): the engine ranks
    // them first in a full nearby list.
    WEND_SCHEMA_CALLS(WEND_DECLARE_PURE_CALL)
    WEND_SCHEMA_STREAMS(WEND_DECLARE_PURE_STREAM)
};

// The call table over the bridge runtime of one opened engine library.
class EngineBridgeApiImpl : public EngineBridgeApi {
public:
    explicit EngineBridgeApiImpl(EngineRuntime &runtime) : _runtime(runtime) {}

    WEND_SCHEMA_CALLS(WEND_DECLARE_OVERRIDE_CALL)
    WEND_SCHEMA_STREAMS(WEND_DECLARE_OVERRIDE_STREAM)

private:
    EngineRuntime &_runtime;
};

// The top-level operations: each finds the call table through the bridge's static instance and
// fails with a state error, sending nothing, before the bridge has been initialised.
WEND_SCHEMA_CALLS(WEND_DECLARE_FREE_CALL)
WEND_SCHEMA_STREAMS(WEND_DECLARE_FREE_STREAM)

// The call table of the process's bridge, found at every call through the top-level operations:
// it can be handed out before the bridge is initialised, and until then every call fails with
// their state error, sending nothing.
class ProcessEngineBridgeApi : public EngineBridgeApi {
public:
    static ProcessEngineBridgeApi &instance();

    WEND_SCHEMA_CALLS(WEND_DECLARE_OVERRIDE_CALL)
    WEND_SCHEMA_STREAMS(WEND_DECLARE_OVERRIDE_STREAM)
};

#undef WEND_DECLARE_PURE_CALL
#undef WEND_DECLARE_PURE_STREAM
#undef WEND_DECLARE_OVERRIDE_CALL
#undef WEND_DECLARE_OVERRIDE_STREAM
#undef WEND_DECLARE_FREE_CALL
#undef WEND_DECLARE_FREE_STREAM

} // namespace wendro::engine
