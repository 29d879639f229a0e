#pragma once

// The application's side of the bridge schema: the schema's kinds mapped to the application's
// types, and the engine's records, enumerations and argument lists expanded from the schema.
#include "engine/abi/bridge_schema.h"
#include "infrastructure/transfer_records/platform_operation.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::engine {

using Bool = bool;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using I32 = std::int32_t;
// The application holds unsigned 64-bit engine values in its signed integers.
using U64 = std::int64_t;
using Text = QString;
using Bytes = QByteArray;
using TextList = QStringList;
template<typename T>
using Opt = std::optional<T>;
template<typename T>
using List = QList<T>;
struct Unit {
    bool operator==(const Unit &) const = default;
};
// The opaque handle that engine_opaque_encode returned for a call-back.
struct Callback {
    std::int64_t handle = 0;
};
// The receiving port of a stream, written as its decimal number.
struct Sink {
    std::int64_t port = 0;
};

// Enumerations shared with the application's domain keep the domain's types.
using peer_transfer::CommitProfileDto;
using peer_transfer::IdentitySourceDto;
using peer_transfer::PlatformHandleTypeDto;
using peer_transfer::PlatformOperationDto;
using peer_transfer::PlatformOperationKindDto;
using peer_transfer::PlatformOperationResultDto;
using peer_transfer::StableErrorCode;

#define WEND_ENUM_VALUE(v) v,
#define WEND_ENUM_COUNT(v) +1
#define WEND_ENUM_NAME(v) #v,
#define WEND_DEFINE_OWN_ENUM(E) enum class E : std::int32_t { WEND_ENUM_##E(WEND_ENUM_VALUE) };
WEND_SCHEMA_OWN_ENUMS(WEND_DEFINE_OWN_ENUM)
#undef WEND_DEFINE_OWN_ENUM

// The number of values and their names, in index order, as the schema lists them.
template<typename E>
struct EnumInfo;
#define WEND_DEFINE_ENUM_INFO(E)                                                        \
    template<>                                                                          \
    struct EnumInfo<E> {                                                                \
        static constexpr std::int32_t count = 0 WEND_ENUM_##E(WEND_ENUM_COUNT);         \
        static constexpr const char *names[] = {WEND_ENUM_##E(WEND_ENUM_NAME)};         \
        static constexpr const char *typeName = #E;                                     \
    };
WEND_SCHEMA_OWN_ENUMS(WEND_DEFINE_ENUM_INFO)
WEND_SCHEMA_SHARED_ENUMS(WEND_DEFINE_ENUM_INFO)
#undef WEND_DEFINE_ENUM_INFO

static_assert(EnumInfo<StableErrorCode>::count == peer_transfer::kStableErrorCodeCount);
static_assert(EnumInfo<PlatformOperationKindDto>::count == peer_transfer::kPlatformOperationKindCount);
static_assert(EnumInfo<CommitProfileDto>::count == peer_transfer::kCommitProfileCount);
static_assert(EnumInfo<IdentitySourceDto>::count == peer_transfer::kIdentitySourceCount);
static_assert(EnumInfo<PlatformHandleTypeDto>::count == peer_transfer::kPlatformHandleTypeCount);

// Engine records: plain values with value equality.
#define WEND_FIELD(K, name) K name{};
#define WEND_DEFINE_RECORD(R)                      \
    struct R {                                     \
        WEND_RECORD_##R(WEND_FIELD)                \
        bool operator==(const R &) const = default; \
    };
WEND_SCHEMA_ENGINE_RECORDS(WEND_DEFINE_RECORD)
#undef WEND_DEFINE_RECORD

// The call-back records are the domain's; their fields must be the schema's, in its order.
#define WEND_CHECK_FIELD(K, name) +1
#define WEND_CHECK_TYPE(K, name) static_assert(std::is_same_v<decltype(Record::name), K>, #name);
template<typename Record>
struct CallbackRecordCheck;
template<>
struct CallbackRecordCheck<PlatformOperationDto> {
    using Record = PlatformOperationDto;
    WEND_RECORD_PlatformOperationDto(WEND_CHECK_TYPE)
    static constexpr int fields = 0 WEND_RECORD_PlatformOperationDto(WEND_CHECK_FIELD);
};
template<>
struct CallbackRecordCheck<PlatformOperationResultDto> {
    using Record = PlatformOperationResultDto;
    WEND_RECORD_PlatformOperationResultDto(WEND_CHECK_TYPE)
    static constexpr int fields = 0 WEND_RECORD_PlatformOperationResultDto(WEND_CHECK_FIELD);
};
#undef WEND_CHECK_TYPE
#undef WEND_CHECK_FIELD
static_assert(CallbackRecordCheck<PlatformOperationDto>::fields == peer_transfer::kPlatformOperationFieldCount);
static_assert(CallbackRecordCheck<PlatformOperationResultDto>::fields == 15);

// One argument list per call, in wire order, and the call's result kind.
#define WEND_DEFINE_ARGS(id, name, R) \
    struct name##Args {               \
        WEND_ARGS_##name(WEND_FIELD)  \
    };                                \
    using name##Result = R;
WEND_SCHEMA_CALLS(WEND_DEFINE_ARGS)
WEND_SCHEMA_STREAMS(WEND_DEFINE_ARGS)
#undef WEND_DEFINE_ARGS
#undef WEND_FIELD

enum class FunctionId : std::int32_t {
#define WEND_FUNCTION_ID(id, name, R) name = id,
    WEND_SCHEMA_CALLS(WEND_FUNCTION_ID) WEND_SCHEMA_STREAMS(WEND_FUNCTION_ID)
#undef WEND_FUNCTION_ID
};

} // namespace wendro::engine
