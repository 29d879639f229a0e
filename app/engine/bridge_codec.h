#pragma once

// The bridge byte format: little-endian fields one after the other, no names, tags or alignment.
// Arguments are written straight into an engine-owned buffer; replies are read from a copy.
#include "engine/bridge_types.h"

#include <QByteArray>

#include <cstdint>

namespace wendro::engine {

// The engine's buffer functions (engine_buffer_new, engine_buffer_resize).
struct BufferFunctions {
    std::uint8_t *(*create)(std::uint32_t length) = nullptr;
    std::uint8_t *(*resize)(std::uint8_t *buffer, std::uint32_t oldLength, std::uint32_t newLength) = nullptr;
};

// A buffer ready to be handed to the engine, which owns it from then on.
struct EngineBuffer {
    std::uint8_t *data = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t length = 0;
};

class BridgeWriter {
public:
    static constexpr std::uint32_t kInitialCapacity = 8;

    explicit BridgeWriter(BufferFunctions functions);
    BridgeWriter(const BridgeWriter &) = delete;
    BridgeWriter &operator=(const BridgeWriter &) = delete;

    void writeRaw(const void *data, std::uint32_t size);
    template<typename T>
    void writeLittle(T value)
    {
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
        writeRaw(bytes, sizeof(T));
    }

    std::uint32_t length() const { return _buffer.length; }
    // The bytes written so far (for tests and logs; the buffer stays the engine's).
    QByteArray bytes() const;
    // Gives the buffer away; the writer is empty afterwards.
    EngineBuffer release();

private:
    void reserve(std::uint32_t extra);

    BufferFunctions _functions;
    EngineBuffer _buffer;
};

class BridgeReader {
public:
    explicit BridgeReader(QByteArray bytes) : _bytes(std::move(bytes)) {}

    // Throws RangeError when fewer than n bytes are left.
    const char *take(qsizetype n);
    template<typename T>
    T readLittle()
    {
        const auto *p = reinterpret_cast<const std::uint8_t *>(take(sizeof(T)));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return static_cast<T>(v);
    }
    qsizetype position() const { return _pos; }
    bool atEnd() const { return _pos == _bytes.size(); }

private:
    QByteArray _bytes;
    qsizetype _pos = 0;
};

void write(BridgeWriter &w, Bool v);
void write(BridgeWriter &w, U16 v);
void write(BridgeWriter &w, U32 v);
void write(BridgeWriter &w, I32 v);
void write(BridgeWriter &w, U64 v);
void write(BridgeWriter &w, const Text &v);
void write(BridgeWriter &w, const Bytes &v);
void write(BridgeWriter &w, const TextList &v);
void write(BridgeWriter &w, const Unit &);
void write(BridgeWriter &w, const Callback &v);
void write(BridgeWriter &w, const Sink &v);

void read(BridgeReader &r, Bool &v);
void read(BridgeReader &r, U16 &v);
void read(BridgeReader &r, U32 &v);
void read(BridgeReader &r, I32 &v);
void read(BridgeReader &r, U64 &v);
void read(BridgeReader &r, Text &v);
void read(BridgeReader &r, Bytes &v);
void read(BridgeReader &r, TextList &v);
void read(BridgeReader &r, Unit &);

#define WEND_DECLARE_ENUM_CODEC(E)   \
    void write(BridgeWriter &w, E v); \
    void read(BridgeReader &r, E &v);
WEND_SCHEMA_OWN_ENUMS(WEND_DECLARE_ENUM_CODEC)
WEND_SCHEMA_SHARED_ENUMS(WEND_DECLARE_ENUM_CODEC)
#undef WEND_DECLARE_ENUM_CODEC

#define WEND_DECLARE_RECORD_CODEC(R)          \
    void write(BridgeWriter &w, const R &v); \
    void read(BridgeReader &r, R &v);
WEND_SCHEMA_ENGINE_RECORDS(WEND_DECLARE_RECORD_CODEC)
WEND_DECLARE_RECORD_CODEC(PlatformOperationResultDto)
#undef WEND_DECLARE_RECORD_CODEC

#define WEND_DECLARE_ARGS_CODEC(id, name, R) void write(BridgeWriter &w, const name##Args &v);
WEND_SCHEMA_CALLS(WEND_DECLARE_ARGS_CODEC)
WEND_SCHEMA_STREAMS(WEND_DECLARE_ARGS_CODEC)
#undef WEND_DECLARE_ARGS_CODEC

template<typename T>
void write(BridgeWriter &w, const std::optional<T> &v)
{
    write(w, v.has_value());
    if (v)
        write(w, *v);
}

template<typename T>
void write(BridgeWriter &w, const QList<T> &v)
{
    write(w, static_cast<U32>(v.size()));
    for (const auto &item : v)
        write(w, item);
}

template<typename T>
void read(BridgeReader &r, std::optional<T> &v)
{
    Bool present = false;
    read(r, present);
    if (!present) {
        v.reset();
        return;
    }
    T item{};
    read(r, item);
    v = std::move(item);
}

// The count is read as a signed 32-bit number; a negative count is a range error.
std::int32_t readListCount(BridgeReader &r);

template<typename T>
void read(BridgeReader &r, QList<T> &v)
{
    const std::int32_t count = readListCount(r);
    v.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        T item{};
        read(r, item);
        v.append(std::move(item));
    }
}

template<typename T>
T decodeValue(BridgeReader &r)
{
    T value{};
    read(r, value);
    return value;
}

} // namespace wendro::engine
