#include "message_codec.h"

#include <QSet>
#include <QStringDecoder>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace wendro::channel {

namespace {

enum Tag : std::uint8_t {
    TagNull = 0x00,
    TagFalse = 0x01,
    TagTrue = 0x02,
    TagInt = 0x03,
    TagDouble = 0x04,
    TagString = 0x05,
    TagBytes = 0x06,
    TagList = 0x07,
    TagMap = 0x08,
};

enum ReplyTag : std::uint8_t {
    ReplySuccess = 0x00,
    ReplyError = 0x01,
    ReplyNotImplemented = 0x02,
};

class Writer {
public:
    Writer() { _out.resize(256); }

    void byte(std::uint8_t b) { *room(1) = static_cast<char>(b); }

    void u32(std::uint32_t v)
    {
        const std::uint32_t little = qToLittleEndian(v);
        std::memcpy(room(sizeof little), &little, sizeof little);
    }

    void u64(std::uint64_t v)
    {
        const std::uint64_t little = qToLittleEndian(v);
        std::memcpy(room(sizeof little), &little, sizeof little);
    }

    void length(qsizetype n)
    {
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
            throw CodecError("value too large to encode");
        u32(static_cast<std::uint32_t>(n));
    }

    void text(const QString &s)
    {
        // Most texts are ASCII, whose UTF-8 is one byte per character.
        const QChar *chars = s.constData();
        const qsizetype n = s.size();
        qsizetype i = 0;
        while (i < n && chars[i].unicode() < 0x80)
            ++i;
        if (i == n) {
            length(n);
            char *out = room(n);
            for (qsizetype k = 0; k < n; ++k)
                out[k] = static_cast<char>(chars[k].unicode());
            return;
        }
        const QByteArray utf8 = s.toUtf8();
        length(utf8.size());
        raw(utf8);
    }

    void raw(const QByteArray &bytes)
    {
        if (!bytes.isEmpty())
            std::memcpy(room(bytes.size()), bytes.constData(), std::size_t(bytes.size()));
    }

    void value(const ChannelValue &v, int depth)
    {
        if (depth > MessageCodec::kMaxDepth)
            throw CodecError("value nested too deeply to encode");
        switch (v.type()) {
        case ChannelValue::Type::Null:
            byte(TagNull);
            break;
        case ChannelValue::Type::Bool:
            byte(v.toBool() ? TagTrue : TagFalse);
            break;
        case ChannelValue::Type::Int:
            byte(TagInt);
            u64(static_cast<std::uint64_t>(v.toInt()));
            break;
        case ChannelValue::Type::Double:
            byte(TagDouble);
            u64(std::bit_cast<std::uint64_t>(v.toDouble()));
            break;
        case ChannelValue::Type::String:
            byte(TagString);
            text(v.toString());
            break;
        case ChannelValue::Type::Bytes:
            byte(TagBytes);
            length(v.toBytes().size());
            raw(v.toBytes());
            break;
        case ChannelValue::Type::List:
            byte(TagList);
            length(v.toList().size());
            for (const auto &item : v.toList())
                value(item, depth + 1);
            break;
        case ChannelValue::Type::Map:
            byte(TagMap);
            length(v.toMap().size());
            for (const auto &[key, item] : v.toMap().entries()) {
                text(key);
                value(item, depth + 1);
            }
            break;
        }
    }

    QByteArray take()
    {
        _out.resize(_used);
        return std::move(_out);
    }

private:
    // `n` bytes at the end of what is written, the buffer doubling when it is full: values are
    // written a few bytes at a time, and each append through QByteArray checks and grows alone.
    char *room(qsizetype n)
    {
        if (_used + n > _out.size())
            _out.resize(std::max(_out.size() * 2, _used + n));
        char *at = _out.data() + _used;
        _used += n;
        return at;
    }

    QByteArray _out;
    qsizetype _used = 0;
};

class Reader {
public:
    explicit Reader(const QByteArray &bytes) : _bytes(bytes) {}

    bool atEnd() const { return _pos == _bytes.size(); }

    void expectEnd() const
    {
        if (!atEnd())
            throw CodecError("unexpected bytes after the message");
    }

    std::uint8_t byte()
    {
        need(1);
        return static_cast<std::uint8_t>(_bytes[_pos++]);
    }

    std::uint32_t u32()
    {
        need(4);
        const std::uint32_t v = qFromLittleEndian<std::uint32_t>(_bytes.constData() + _pos);
        _pos += 4;
        return v;
    }

    std::uint64_t u64()
    {
        need(8);
        const std::uint64_t v = qFromLittleEndian<std::uint64_t>(_bytes.constData() + _pos);
        _pos += 8;
        return v;
    }

    QByteArray raw(std::uint32_t n)
    {
        need(n);
        QByteArray out = _bytes.mid(_pos, n);
        _pos += n;
        return out;
    }

    QString text() { return textOf(u32()); }

    // The key at `position` of a map. The maps of a list mostly share their keys: the last ASCII
    // key read at each of the first positions is kept, and a key of the same bytes shares it
    // instead of being decoded into a string of its own.
    QString key(std::uint32_t position)
    {
        const std::uint32_t n = u32();
        need(n);
        if (n > 0 && qsizetype(position) < _keys.size()) {
            const QString &last = _keys[position];
            if (last.size() == qsizetype(n) && QLatin1StringView(_bytes.constData() + _pos, n) == last) {
                _pos += n;
                return last;
            }
        }
        QString key = textOf(n);
        if (position < kKeptKeys) {
            if (qsizetype(position) >= _keys.size())
                _keys.resize(qsizetype(position) + 1);
            _keys[position] = key.size() == qsizetype(n) ? key : QString();
        }
        return key;
    }

    QString textOf(std::uint32_t n)
    {
        need(n);
        // ASCII decodes to itself; anything else goes through the strict decoder.
        const char *bytes = _bytes.constData() + _pos;
        std::uint32_t ascii = 0;
        while (ascii < n && static_cast<unsigned char>(bytes[ascii]) < 0x80)
            ++ascii;
        if (ascii == n) {
            _pos += n;
            return QString::fromLatin1(bytes, n);
        }
        std::optional<QString> s = decodeUtf8(QByteArrayView(_bytes).sliced(_pos, n));
        if (!s)
            throw CodecError("invalid UTF-8 in string");
        _pos += n;
        return std::move(*s);
    }

    ChannelValue value(int depth)
    {
        if (depth > MessageCodec::kMaxDepth)
            throw CodecError("value nested too deeply");
        const std::uint8_t tag = byte();
        switch (tag) {
        case TagNull:
            return {};
        case TagFalse:
            return false;
        case TagTrue:
            return true;
        case TagInt:
            return static_cast<long long>(static_cast<std::int64_t>(u64()));
        case TagDouble:
            return std::bit_cast<double>(u64());
        case TagString:
            return text();
        case TagBytes:
            return raw(u32());
        case TagList: {
            const std::uint32_t count = u32();
            // Every value takes at least one byte, so a count past the rest is a lie.
            need(count);
            ChannelList list;
            list.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i)
                list.append(value(depth + 1));
            return list;
        }
        case TagMap: {
            const std::uint32_t count = u32();
            need(static_cast<std::uint64_t>(count) * 5);
            QList<QPair<QString, ChannelValue>> entries;
            entries.reserve(count);
            // A small map is searched in place; a large one through a set.
            constexpr std::uint32_t kSmallMap = 24;
            QSet<QString> keys;
            if (count > kSmallMap)
                keys.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                QString key = this->key(i);
                if (count > kSmallMap) {
                    if (keys.contains(key))
                        throw CodecError("duplicate map key");
                    keys.insert(key);
                } else if (std::any_of(entries.cbegin(), entries.cend(),
                                       [&key](const auto &entry) { return entry.first == key; })) {
                    throw CodecError("duplicate map key");
                }
                ChannelValue item = value(depth + 1);
                entries.append({std::move(key), std::move(item)});
            }
            return ChannelMap::fromUniqueEntries(std::move(entries));
        }
        default:
            throw CodecError("unknown value tag");
        }
    }

private:
    void need(std::uint64_t n) const
    {
        if (n > static_cast<std::uint64_t>(_bytes.size() - _pos))
            throw CodecError("message truncated");
    }

    static constexpr std::uint32_t kKeptKeys = 32;

    const QByteArray &_bytes;
    qsizetype _pos = 0;
    // ASCII keys only (an empty string stands for none): a key of other characters never
    // matches its UTF-8 bytes as Latin-1.
    QList<QString> _keys;
};

} // namespace

std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

ChannelReply ChannelReply::success(ChannelValue value)
{
    ChannelReply r;
    r.kind = Kind::Success;
    r.value = std::move(value);
    return r;
}

ChannelReply ChannelReply::error(QString code, QString message, ChannelValue details)
{
    ChannelReply r;
    r.kind = Kind::Error;
    r.code = std::move(code);
    r.message = std::move(message);
    r.details = std::move(details);
    return r;
}

ChannelReply ChannelReply::notImplemented()
{
    return {};
}

QByteArray MessageCodec::encode(const ChannelValue &value)
{
    Writer w;
    w.value(value, 0);
    return w.take();
}

ChannelValue MessageCodec::decode(const QByteArray &bytes)
{
    Reader r(bytes);
    ChannelValue v = r.value(0);
    r.expectEnd();
    return v;
}

QByteArray MessageCodec::encodeCall(const MethodCall &call)
{
    Writer w;
    w.text(call.method);
    w.value(call.arguments, 0);
    return w.take();
}

MethodCall MessageCodec::decodeCall(const QByteArray &bytes)
{
    Reader r(bytes);
    MethodCall call;
    call.method = r.text();
    call.arguments = r.value(0);
    r.expectEnd();
    return call;
}

QByteArray MessageCodec::encodeReply(const ChannelReply &reply)
{
    Writer w;
    switch (reply.kind) {
    case ChannelReply::Kind::Success:
        w.byte(ReplySuccess);
        w.value(reply.value, 0);
        break;
    case ChannelReply::Kind::Error:
        w.byte(ReplyError);
        w.text(reply.code);
        w.text(reply.message);
        w.value(reply.details, 0);
        break;
    case ChannelReply::Kind::NotImplemented:
        w.byte(ReplyNotImplemented);
        break;
    }
    return w.take();
}

ChannelReply MessageCodec::decodeReply(const QByteArray &bytes)
{
    Reader r(bytes);
    ChannelReply reply;
    switch (r.byte()) {
    case ReplySuccess:
        reply = ChannelReply::success(r.value(0));
        break;
    case ReplyError: {
        QString code = r.text();
        QString message = r.text();
        reply = ChannelReply::error(std::move(code), std::move(message), r.value(0));
        break;
    }
    case ReplyNotImplemented:
        reply = ChannelReply::notImplemented();
        break;
    default:
        throw CodecError("unknown reply tag");
    }
    r.expectEnd();
    return reply;
}

} // namespace wendro::channel
