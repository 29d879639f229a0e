// The application's channel messages: values, calls and replies. What decodes must encode to
// bytes that decode to the same encoding again.
#include "channel/message_codec.h"

#include <cstdint>
#include <cstdlib>

using namespace wendro::channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const QByteArray once = MessageCodec::encode(MessageCodec::decode(bytes));
        if (MessageCodec::encode(MessageCodec::decode(once)) != once)
            std::abort();
    } catch (const CodecError &) {
    }
    try {
        const QByteArray once = MessageCodec::encodeCall(MessageCodec::decodeCall(bytes));
        if (MessageCodec::encodeCall(MessageCodec::decodeCall(once)) != once)
            std::abort();
    } catch (const CodecError &) {
    }
    try {
        const QByteArray once = MessageCodec::encodeReply(MessageCodec::decodeReply(bytes));
        if (MessageCodec::encodeReply(MessageCodec::decodeReply(once)) != once)
            std::abort();
    } catch (const CodecError &) {
    }
    return 0;
}
