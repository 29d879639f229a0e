/*
 * Encodes call arguments into a buffer obtained from the engine and decodes replies from bytes,
 * with one write() or read() overload per wire type. writeRaw() appends after reserve() has made
 * room, and release() hands the buffer over and ends writing. take() moves a cursor through the
 * reply, so values must be read in the order they were written. Texts, byte strings and lists
 * start with a 32-bit length or count. Enum, record and argument codecs are expanded from schema
 * macros; a record's write() and read() share one field list, which keeps their order equal.
 */
#include "engine/bridge_codec.h"

#include "core/errors.h"

#include "channel/message_codec.h"

#include <cstring>
#include <limits>

namespace wendro::engine {

BridgeWriter::BridgeWriter(BufferFunctions functions) : _functions(functions)
{
    _buffer.data = _functions.create(kInitialCapacity);
    if (!_buffer.data)
        throw core::StateError(QStringLiteral("the engine could not allocate an argument buffer"));
    _buffer.capacity = kInitialCapacity;
}

// Makes room for `extra` more bytes without changing the length. After release() the data pointer
// is null, so even a zero-byte write throws here.
void BridgeWriter::reserve(std::uint32_t extra)
{
    if (!_buffer.data)
        throw core::StateError(QStringLiteral("the argument buffer has been handed to the engine"));
    // Summed in 64 bits, because a 32-bit sum could wrap to a small number and pass the checks
    // below.
    const std::uint64_t needed = std::uint64_t(_buffer.length) + extra;
    if (needed > std::numeric_limits<std::int32_t>::max())
        throw core::RangeError(QStringLiteral("the arguments do not fit into one engine buffer"));
    if (needed <= _buffer.capacity)
        return;
    // Doubling keeps repeated small writes from resizing each time, and a larger need wins: at
    // capacity 64 and length 60, 10 more bytes give 128, while 200 more give 260. The cap on the
    // next line keeps doubling within the signed 32-bit limit.
    const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t(_buffer.capacity) * 2, needed);
    const auto newCapacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, std::numeric_limits<std::int32_t>::max()));
    std::uint8_t *data = _functions.resize(_buffer.data, _buffer.capacity, newCapacity);
    if (!data)
        throw core::StateError(QStringLiteral("the engine could not grow an argument buffer"));
    _buffer.data = data;
    _buffer.capacity = newCapacity;
}

void BridgeWriter::writeRaw(const void *data, std::uint32_t size)
{
    reserve(size);
    if (size)
        std::memcpy(_buffer.data + _buffer.length, data, size);
    _buffer.length += size;
}

QByteArray BridgeWriter::bytes() const
{
    return QByteArray(reinterpret_cast<const char *>(_buffer.data), _buffer.length);
}

EngineBuffer BridgeWriter::release()
{
    // Leaves an empty buffer behind, so the writer no longer holds the pointer and later writes
    // throw in reserve().
    return std::exchange(_buffer, EngineBuffer{});
}

const char *BridgeReader::take(qsizetype n)
{
    // Compares n with the bytes left instead of adding it to the offset, which a huge n could
    // overflow. At offset 6 of 10, n = 4 passes and n = 5 throws with the offset unmoved.
    if (n < 0 || n > _bytes.size() - _pos)
        throw core::RangeError(QStringLiteral("reading %1 bytes at offset %2 goes past the end of a %3-byte reply")
                                   .arg(n)
                                   .arg(_pos)
                                   .arg(_bytes.size()));
    const char *p = _bytes.constData() + _pos;
    _pos += n;
    return p;
}

namespace {

std::uint32_t lengthOf(qsizetype size)
{
    // The limit is the signed maximum because readLength() takes the prefix back as a signed
    // 32-bit number.
    if (size > std::numeric_limits<std::int32_t>::max())
        throw core::RangeError(QStringLiteral("a value of %1 bytes is too long for the engine bridge").arg(size));
    return static_cast<std::uint32_t>(size);
}

qsizetype readLength(BridgeReader &r, const char *what)
{
    const auto length = r.readLittle<std::int32_t>();
    if (length < 0)
        throw core::RangeError(QStringLiteral("negative %1 length %2").arg(QLatin1StringView(what)).arg(length));
    return length;
}

} // namespace

void write(BridgeWriter &w, Bool v) { w.writeLittle<std::uint8_t>(v ? 1 : 0); }
void write(BridgeWriter &w, U16 v) { w.writeLittle(v); }
void write(BridgeWriter &w, U32 v) { w.writeLittle(v); }
void write(BridgeWriter &w, I32 v) { w.writeLittle(static_cast<std::uint32_t>(v)); }
void write(BridgeWriter &w, U64 v) { w.writeLittle(static_cast<std::uint64_t>(v)); }
void write(BridgeWriter &w, const Text &v)
{
    const QByteArray utf8 = v.toUtf8();
    // The prefix counts UTF-8 bytes, not characters: "hé" writes 3 and then three bytes.
    write(w, lengthOf(utf8.size()));
    w.writeRaw(utf8.constData(), static_cast<std::uint32_t>(utf8.size()));
}
void write(BridgeWriter &w, const Bytes &v)
{
    write(w, lengthOf(v.size()));
    w.writeRaw(v.constData(), static_cast<std::uint32_t>(v.size()));
}
void write(BridgeWriter &w, const TextList &v)
{
    // This prefix counts entries, not bytes; each text then brings its own length, so "a" and "bc"
    // take 4 + 5 + 6 = 15 bytes.
    write(w, lengthOf(v.size()));
    for (const auto &text : v)
        write(w, text);
}
void write(BridgeWriter &, const Unit &) {}
void write(BridgeWriter &w, const Callback &v) { w.writeLittle(static_cast<std::uint64_t>(v.handle)); }
// The port travels as decimal text: 42 becomes the length 2 and two digits.
void write(BridgeWriter &w, const Sink &v) { write(w, QString::number(v.port)); }

void read(BridgeReader &r, Bool &v) { v = r.readLittle<std::uint8_t>() != 0; }
void read(BridgeReader &r, U16 &v) { v = r.readLittle<std::uint16_t>(); }
void read(BridgeReader &r, U32 &v) { v = r.readLittle<std::uint32_t>(); }
void read(BridgeReader &r, I32 &v) { v = static_cast<std::int32_t>(r.readLittle<std::uint32_t>()); }
void read(BridgeReader &r, U64 &v)
{
    const auto raw = r.readLittle<std::uint64_t>();
    // The result is converted to a signed 64-bit number, so a raw value above 2^63 - 1 is clamped
    // to that maximum instead of turning negative.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    v = static_cast<std::int64_t>(raw > max ? max : raw);
}
void read(BridgeReader &r, Text &v)
{
    const qsizetype n = readLength(r, "text");
    const char *p = r.take(n);
    std::optional<QString> text = channel::decodeUtf8(QByteArrayView(p, n));
    if (!text)
        throw core::FormatException(QStringLiteral("a text of %1 bytes is not valid UTF-8").arg(n));
    v = std::move(*text);
}
void read(BridgeReader &r, Bytes &v)
{
    const qsizetype n = readLength(r, "byte string");
    const char *p = r.take(n);
    v = QByteArray(p, n);
}
void read(BridgeReader &r, TextList &v)
{
    const std::int32_t count = readListCount(r);
    v.clear();
    for (std::int32_t i = 0; i < count; ++i)
        v.append(decodeValue<Text>(r));
}
void read(BridgeReader &, Unit &) {}

std::int32_t readListCount(BridgeReader &r)
{
    const auto count = r.readLittle<std::int32_t>();
    if (count < 0)
        throw core::RangeError(QStringLiteral("negative list count %1").arg(count));
    return count;
}

// The index is range-checked before the cast, so a value outside the enumeration throws: with a
// count of 3, index 2 passes and 3 does not. Read as signed, anything from 2^31 up turns negative
// and fails the lower bound.
#define WEND_DEFINE_ENUM_CODEC(E)                                                                   \
    void write(BridgeWriter &w, E v) { w.writeLittle(static_cast<std::uint32_t>(v)); }               \
    void read(BridgeReader &r, E &v)                                                                 \
    {                                                                                                \
        const auto index = r.readLittle<std::int32_t>();                                             \
        if (index < 0 || index >= EnumInfo<E>::count)                                                \
            throw core::RangeError(QStringLiteral("index %1 is outside the enumeration %2 (%3 values)") \
                                       .arg(index)                                                   \
                                       .arg(QLatin1StringView(EnumInfo<E>::typeName))                \
                                       .arg(EnumInfo<E>::count));                                    \
        v = static_cast<E>(index);                                                                   \
    }
WEND_SCHEMA_OWN_ENUMS(WEND_DEFINE_ENUM_CODEC)
WEND_SCHEMA_SHARED_ENUMS(WEND_DEFINE_ENUM_CODEC)
#undef WEND_DEFINE_ENUM_CODEC

#define WEND_WRITE_FIELD(K, name) write(w, v.name);
#define WEND_READ_FIELD(K, name) read(r, v.name);
#define WEND_DEFINE_RECORD_CODEC(R)                                               \
    void write(BridgeWriter &w, const R &v) { WEND_RECORD_##R(WEND_WRITE_FIELD) } \
    void read(BridgeReader &r, R &v) { WEND_RECORD_##R(WEND_READ_FIELD) }
WEND_SCHEMA_ENGINE_RECORDS(WEND_DEFINE_RECORD_CODEC)
WEND_DEFINE_RECORD_CODEC(PlatformOperationResultDto)
#undef WEND_DEFINE_RECORD_CODEC

#define WEND_DEFINE_ARGS_CODEC(id, name, R) \
    void write([[maybe_unused]] BridgeWriter &w, [[maybe_unused]] const name##Args &v) { WEND_ARGS_##name(WEND_WRITE_FIELD) }
WEND_SCHEMA_CALLS(WEND_DEFINE_ARGS_CODEC)
WEND_SCHEMA_STREAMS(WEND_DEFINE_ARGS_CODEC)
#undef WEND_DEFINE_ARGS_CODEC
#undef WEND_WRITE_FIELD
#undef WEND_READ_FIELD

} // namespace wendro::engine
