/*
 * Turns the schema's lists into enums, records, argument structs and function numbers, and moves
 * their values to and from a flat run of little-endian bytes. encode sends a value through the
 * write overloads into a WireWriter; decodeAll sends a buffer through the matching read overloads
 * and refuses leftovers. The optional and list templates call the overload of their item type, so
 * nested types work themselves out. They write no type tags, so both sides must agree on the type
 * being read.
 */
#pragma once

// The engine's side of the bridge byte format: the schema's kinds mapped to standard types, the
// records and argument lists expanded from the schema, and a reader and writer for them.
#include "engine/abi/bridge_schema.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wend {

using Bool = bool;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using I32 = std::int32_t;
using U64 = std::uint64_t;
using Text = std::string;
using Bytes = std::vector<std::uint8_t>;
using TextList = std::vector<std::string>;
template<typename T>
using Opt = std::optional<T>;
template<typename T>
using List = std::vector<T>;
// Has no members but is a real type, so encode and decodeAll can be used with it where void could
// not be.
struct Unit {};
// The opaque handle of a platform-operation call-back, as engine_opaque_encode returned it.
struct Callback {
    std::int64_t handle = 0;
};
// The port on which a stream's items are posted.
struct Sink {
    std::int64_t port = 0;
};

#define WEND_ENUM_VALUE(v) v,
// Adds one per value: a list of three expands to 0 +1 +1 +1, so its Count is 3.
#define WEND_ENUM_COUNT(v) +1
// The enumerators get no explicit numbers, so they run from 0 to Count - 1 in schema order, and
// reordering a list changes the numbers.
#define WEND_DEFINE_ENUM(E)                                                              \
    enum class E : std::int32_t { WEND_ENUM_##E(WEND_ENUM_VALUE) };                      \
    inline constexpr std::int32_t E##Count = 0 WEND_ENUM_##E(WEND_ENUM_COUNT);
WEND_SCHEMA_OWN_ENUMS(WEND_DEFINE_ENUM)
WEND_SCHEMA_SHARED_ENUMS(WEND_DEFINE_ENUM)
#undef WEND_DEFINE_ENUM

#define WEND_FIELD(K, name) K name{};
#define WEND_DEFINE_RECORD(R) \
    struct R {                \
        WEND_RECORD_##R(WEND_FIELD) \
    };
WEND_SCHEMA_ENGINE_RECORDS(WEND_DEFINE_RECORD)
WEND_SCHEMA_CALLBACK_RECORDS(WEND_DEFINE_RECORD)
#undef WEND_DEFINE_RECORD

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
// The number comes from the schema's id, not from the position in the list. Calls and streams
// share this one enum, so a name may occur only once across both lists.
#define WEND_FUNCTION_ID(id, name, R) name = id,
    WEND_SCHEMA_CALLS(WEND_FUNCTION_ID) WEND_SCHEMA_STREAMS(WEND_FUNCTION_ID)
#undef WEND_FUNCTION_ID
};

// A request buffer that breaks the format.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireWriter {
public:
    std::vector<std::uint8_t> bytes;

    void raw(const void *data, std::size_t size);
    template<typename T>
    void little(T value)
    {
        // Lowest byte first: the U16 0x1234 is appended as 34 12. A negative value is
        // sign-extended by the cast and then cut to its own width, so the I32 -2 becomes FE FF FF
        // FF.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
};

// Only borrows the buffer, which must outlive the reader and the pointers made from it.
class WireReader {
public:
    WireReader(const std::uint8_t *data, std::size_t size) : _data(data), _size(size) {}

    const std::uint8_t *take(std::size_t n);
    template<typename T>
    T little()
    {
        const std::uint8_t *p = take(sizeof(T));
        // Collected in 64 bits so that shifts up to 56 are well defined; the final cast cuts back
        // to T, and FE FF FF FF read as I32 gives -2 again.
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return static_cast<T>(v);
    }
    bool atEnd() const { return _pos == _size; }
    // Unsigned subtraction, so it depends on _pos never passing _size.
    std::size_t remaining() const { return _size - _pos; }

private:
    const std::uint8_t *_data;
    std::size_t _size;
    std::size_t _pos = 0;
};

void write(WireWriter &w, Bool v);
void write(WireWriter &w, U16 v);
void write(WireWriter &w, U32 v);
void write(WireWriter &w, I32 v);
void write(WireWriter &w, U64 v);
void write(WireWriter &w, const Text &v);
// Bytes and TextList are vectors too; being plain functions, these overloads win over the list
// template below.
void write(WireWriter &w, const Bytes &v);
void write(WireWriter &w, const TextList &v);
void write(WireWriter &w, const Unit &);
void write(WireWriter &w, const Callback &v);
void write(WireWriter &w, const Sink &v);

void read(WireReader &r, Bool &v);
void read(WireReader &r, U16 &v);
void read(WireReader &r, U32 &v);
void read(WireReader &r, I32 &v);
void read(WireReader &r, U64 &v);
void read(WireReader &r, Text &v);
void read(WireReader &r, Bytes &v);
void read(WireReader &r, TextList &v);
void read(WireReader &r, Unit &);
void read(WireReader &r, Callback &v);
void read(WireReader &r, Sink &v);

#define WEND_DECLARE_ENUM_CODEC(E) \
    void write(WireWriter &w, E v); \
    void read(WireReader &r, E &v);
WEND_SCHEMA_OWN_ENUMS(WEND_DECLARE_ENUM_CODEC)
WEND_SCHEMA_SHARED_ENUMS(WEND_DECLARE_ENUM_CODEC)
#undef WEND_DECLARE_ENUM_CODEC

#define WEND_DECLARE_RECORD_CODEC(R)        \
    void write(WireWriter &w, const R &v); \
    void read(WireReader &r, R &v);
WEND_SCHEMA_ENGINE_RECORDS(WEND_DECLARE_RECORD_CODEC)
WEND_SCHEMA_CALLBACK_RECORDS(WEND_DECLARE_RECORD_CODEC)
#undef WEND_DECLARE_RECORD_CODEC

#define WEND_DECLARE_ARGS_CODEC(id, name, R)    \
    void write(WireWriter &w, const name##Args &v); \
    void read(WireReader &r, name##Args &v);
WEND_SCHEMA_CALLS(WEND_DECLARE_ARGS_CODEC)
WEND_SCHEMA_STREAMS(WEND_DECLARE_ARGS_CODEC)
#undef WEND_DECLARE_ARGS_CODEC

template<typename T>
void write(WireWriter &w, const std::optional<T> &v)
{
    write(w, v.has_value());
    // An empty optional is its flag alone. The item's overload may be declared further down: the
    // WireWriter argument lets the compiler find it in this namespace when the template is
    // instantiated.
    if (v)
        write(w, *v);
}

template<typename T>
void write(WireWriter &w, const std::vector<T> &v)
{
    write(w, static_cast<U32>(v.size()));
    for (const auto &item : v)
        write(w, item);
}

template<typename T>
void read(WireReader &r, std::optional<T> &v)
{
    bool present = false;
    read(r, present);
    if (present) {
        // Read into a separate item, so v keeps its old value if reading the item throws.
        T item{};
        read(r, item);
        v = std::move(item);
    } else {
        // The target may hold a value from before; an absent one has to clear it.
        v.reset();
    }
}

template<typename T>
void read(WireReader &r, std::vector<T> &v)
{
    // Read as signed: the count bytes FF FF FF FF come out as -1 and are refused.
    const auto count = r.little<std::int32_t>();
    if (count < 0)
        throw WireError("negative list count");
    v.clear();
    // Grown one item at a time, not sized from the count in the buffer. A throw midway leaves v
    // with the items read so far, since the old content is already gone.
    for (std::int32_t i = 0; i < count; ++i) {
        T item{};
        read(r, item);
        v.push_back(std::move(item));
    }
}

template<typename T>
T decodeAll(const std::uint8_t *data, std::size_t size)
{
    WireReader r(data, size);
    T value{};
    read(r, value);
    // A value that decodes but leaves bytes over points to a different argument layout, so it
    // counts as an error.
    if (!r.atEnd())
        throw WireError("trailing bytes after the arguments");
    return value;
}

template<typename T>
std::vector<std::uint8_t> encode(const T &value)
{
    WireWriter w;
    write(w, value);
    // bytes is a member of w, so a plain return would copy it; the move hands the buffer over.
    return std::move(w.bytes);
}

// A valid UTF-8 text (strict: no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const std::string &text);

} // namespace wend
