/*
 * Turns typed values into one flat run of bytes and back, with a matching write and read for each
 * wire type. Records, enumerations and call arguments get their pairs from macros that expand the
 * schema's field lists, so both directions visit the fields in the same order. No field names or
 * tags are stored, which means both ends must be built from the same schema. Texts, byte strings
 * and lists begin with a four-byte count. Malformed input ends in a WireError, and the value being
 * read may by then be partly filled.
 */
#include "wire.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace wend {

void WireWriter::raw(const void *data, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// The result points into the reader's own buffer, so callers copy from it while that buffer lives.
const std::uint8_t *WireReader::take(std::size_t n)
{
    // Comparing with what remains avoids the overflow that `_pos + n` could have for a huge n.
    // With 10 bytes and _pos at 8, n = 2 passes and n = 3 throws, leaving the position unmoved.
    if (n > _size - _pos)
        throw WireError("read past the end of the buffer");
    const std::uint8_t *p = _data + _pos;
    _pos += n;
    return p;
}

namespace {

std::uint32_t checkedLength(std::size_t size)
{
    // The limit is that of a signed 32-bit number because readLength reads the count as one;
    // anything larger would come back negative.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw WireError("value too long for the bridge");
    return static_cast<std::uint32_t>(size);
}

std::size_t readLength(WireReader &r)
{
    const auto length = r.little<std::int32_t>();
    // Must come before the cast, which would turn -1 into an enormous size.
    if (length < 0)
        throw WireError("negative length");
    return static_cast<std::size_t>(length);
}

} // namespace

void write(WireWriter &w, Bool v) { w.little<std::uint8_t>(v ? 1 : 0); }
void write(WireWriter &w, U16 v) { w.little(v); }
void write(WireWriter &w, U32 v) { w.little(v); }
// The bit pattern is kept: -1 travels as four 0xFF bytes and the cast in read restores it.
void write(WireWriter &w, I32 v) { w.little(static_cast<std::uint32_t>(v)); }
void write(WireWriter &w, U64 v) { w.little(v); }
void write(WireWriter &w, const Text &v)
{
    w.little(checkedLength(v.size()));
    w.raw(v.data(), v.size());
}
void write(WireWriter &w, const Bytes &v)
{
    w.little(checkedLength(v.size()));
    w.raw(v.data(), v.size());
}
void write(WireWriter &w, const TextList &v)
{
    // Counts entries, not bytes. {"a", "bc"} takes 4 + (4 + 1) + (4 + 2) = 15 bytes.
    w.little(checkedLength(v.size()));
    for (const auto &t : v)
        write(w, t);
}
void write(WireWriter &, const Unit &) {}
void write(WireWriter &w, const Callback &v) { w.little(static_cast<std::uint64_t>(v.handle)); }
// The port travels as decimal text, so 80 becomes a length of 2 and the characters "80".
void write(WireWriter &w, const Sink &v) { write(w, std::to_string(v.port)); }

void read(WireReader &r, Bool &v) { v = r.little<std::uint8_t>() != 0; }
void read(WireReader &r, U16 &v) { v = r.little<std::uint16_t>(); }
void read(WireReader &r, U32 &v) { v = r.little<std::uint32_t>(); }
void read(WireReader &r, I32 &v) { v = static_cast<std::int32_t>(r.little<std::uint32_t>()); }
void read(WireReader &r, U64 &v) { v = r.little<std::uint64_t>(); }
void read(WireReader &r, Text &v)
{
    const std::size_t n = readLength(r);
    const auto *p = r.take(n);
    v.assign(reinterpret_cast<const char *>(p), n);
    if (!isValidUtf8(v))
        throw WireError("text is not valid UTF-8");
}
void read(WireReader &r, Bytes &v)
{
    const std::size_t n = readLength(r);
    const auto *p = r.take(n);
    v.assign(p, p + n);
}
void read(WireReader &r, TextList &v)
{
    const std::size_t n = readLength(r);
    v.clear();
    // The count is still unproven, so nothing is reserved for it; a false one runs into the end of
    // the buffer and throws in take.
    for (std::size_t i = 0; i < n; ++i) {
        Text t;
        read(r, t);
        v.push_back(std::move(t));
    }
}
void read(WireReader &, Unit &) {}
void read(WireReader &r, Callback &v) { v.handle = static_cast<std::int64_t>(r.little<std::uint64_t>()); }
void read(WireReader &r, Sink &v)
{
    Text text;
    read(r, text);
    // Decimal digits only (from_chars alone would take a leading minus sign).
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        throw WireError("stream sink is not a port number");
    std::int64_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Nineteen digits can still exceed 64 signed bits: 9999999999999999999 passes the digit test
    // and fails here. Leading zeros are accepted.
    if (ec != std::errc{} || end != text.data() + text.size())
        throw WireError("stream sink is out of range");
    v.port = port;
}

// Reading as signed lets one test reject both ends of the range. The values must run from 0
// without gaps, below the enumeration's Count constant.
#define WEND_DEFINE_ENUM_CODEC(E)                                     \
    void write(WireWriter &w, E v) { w.little(static_cast<std::uint32_t>(v)); } \
    void read(WireReader &r, E &v)                                     \
    {                                                                  \
        const auto index = r.little<std::int32_t>();                   \
        if (index < 0 || index >= E##Count)                            \
            throw WireError("enumeration index out of range");         \
        v = static_cast<E>(index);                                     \
    }
WEND_SCHEMA_OWN_ENUMS(WEND_DEFINE_ENUM_CODEC)
WEND_SCHEMA_SHARED_ENUMS(WEND_DEFINE_ENUM_CODEC)
#undef WEND_DEFINE_ENUM_CODEC

#define WEND_WRITE_FIELD(K, name) write(w, v.name);
#define WEND_READ_FIELD(K, name) read(r, v.name);
#define WEND_DEFINE_RECORD_CODEC(R)                                  \
    void write(WireWriter &w, const R &v) { WEND_RECORD_##R(WEND_WRITE_FIELD) } \
    void read(WireReader &r, R &v) { WEND_RECORD_##R(WEND_READ_FIELD) }
WEND_SCHEMA_ENGINE_RECORDS(WEND_DEFINE_RECORD_CODEC)
WEND_SCHEMA_CALLBACK_RECORDS(WEND_DEFINE_RECORD_CODEC)
#undef WEND_DEFINE_RECORD_CODEC

#define WEND_DEFINE_ARGS_CODEC(id, name, R)                                          \
    void write([[maybe_unused]] WireWriter &w, [[maybe_unused]] const name##Args &v) \
    {                                                                                \
        WEND_ARGS_##name(WEND_WRITE_FIELD)                                           \
    }                                                                                \
    void read([[maybe_unused]] WireReader &r, [[maybe_unused]] name##Args &v) { WEND_ARGS_##name(WEND_READ_FIELD) }
WEND_SCHEMA_CALLS(WEND_DEFINE_ARGS_CODEC)
WEND_SCHEMA_STREAMS(WEND_DEFINE_ARGS_CODEC)
#undef WEND_DEFINE_ARGS_CODEC

bool isValidUtf8(const std::string &text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences need no
        // later range check.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 gives 0), surrogates (ED A0 80 gives 0xD800) and values
        // past the end of Unicode.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

} // namespace wend
