#pragma once

#include "channel_value.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <stdexcept>

namespace wendro::channel {

// Strict UTF-8 decoding that keeps every character, a leading U+FEFF included (a byte order
// mark is data here, not a marker); none when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(QByteArrayView bytes);

// Thrown when bytes do not decode into a value or an envelope.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reply to one method call.
struct ChannelReply {
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    ChannelValue value;    // Success
    QString code;          // Error
    QString message;       // Error
    ChannelValue details;  // Error

    static ChannelReply success(ChannelValue value);
    static ChannelReply error(QString code, QString message, ChannelValue details = {});
    static ChannelReply notImplemented();

    bool isSuccess() const { return kind == Kind::Success; }
    bool isError() const { return kind == Kind::Error; }
    bool isNotImplemented() const { return kind == Kind::NotImplemented; }
    bool operator==(const ChannelReply &other) const = default;
};

struct MethodCall {
    QString method;
    ChannelValue arguments;
};

// The byte format of channel messages. Every value is one tag byte followed by its payload;
// all integers are little-endian.
//
//   0x00 null
//   0x01 false                     0x02 true
//   0x03 int64                     8 bytes, two's complement
//   0x04 double                    8 bytes, IEEE 754 binary64
//   0x05 string                    u32 byte length, then that many bytes of UTF-8
//   0x06 byte buffer               u32 length, then the bytes
//   0x07 list                      u32 count, then count values
//   0x08 map                       u32 count, then count pairs of (u32 key length, UTF-8 key, value)
//
// A method call is the string of the method name followed by the argument value.
// A reply begins with one byte: 0x00 success followed by the value; 0x01 error followed by the
// code string, the message string and the details value; 0x02 not implemented, with nothing after.
//
// Decoding is strict: unknown tags, lengths past the end, invalid UTF-8, duplicate map keys,
// nesting deeper than kMaxDepth and bytes left over after the last value are errors.
class MessageCodec {
public:
    static constexpr int kMaxDepth = 64;

    static QByteArray encode(const ChannelValue &value);
    static ChannelValue decode(const QByteArray &bytes);

    static QByteArray encodeCall(const MethodCall &call);
    static MethodCall decodeCall(const QByteArray &bytes);

    static QByteArray encodeReply(const ChannelReply &reply);
    static ChannelReply decodeReply(const QByteArray &bytes);
};

} // namespace wendro::channel
