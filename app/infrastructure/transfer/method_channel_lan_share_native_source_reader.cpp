#include "method_channel_lan_share_native_source_reader.h"

#include "core/channel_call.h"
#include "core/errors.h"

namespace wendro::lan_share {

using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelValue;

MethodChannelLanShareNativeSourceReader::MethodChannelLanShareNativeSourceReader(channel::BinaryMessenger &messenger)
    : _channel(QString::fromLatin1(kChannelName), messenger)
{
}

QCoro::Task<QByteArray> MethodChannelLanShareNativeSourceReader::read(QString token, std::optional<QString> relativePath,
                                                                      std::int64_t offset, std::int64_t maxBytes)
{
    if (token.isEmpty() || offset < 0 || maxBytes < 1 || maxBytes > kMaxChunkBytes)
        throw core::ArgumentError(QStringLiteral("原生源文件读取参数无效"));
    const QString method = QStringLiteral("readSourceChunk");
    ChannelMap arguments{{QStringLiteral("token"), token},
                         {QStringLiteral("relativePath"), relativePath ? ChannelValue(*relativePath) : ChannelValue()},
                         {QStringLiteral("offset"), static_cast<long long>(offset)},
                         {QStringLiteral("maxBytes"), static_cast<long long>(maxBytes)}};
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, method, std::move(arguments));
    if (answer.isNull())
        throw core::PlatformException(QStringLiteral("internal"), QStringLiteral("系统文件读取未返回结果"));
    const ChannelValue &code = answer[QStringLiteral("errorCode")];
    if (!code.isNull()) {
        if (!code.isString() || code.toString().isEmpty())
            throw core::FormatException(QStringLiteral("invalid native source read error"));
        const ChannelValue &message = answer[QStringLiteral("message")];
        const ChannelValue &retryable = answer[QStringLiteral("retryable")];
        throw core::PlatformException(code.toString(), message.isString() ? message.toString() : QString(),
                                      ChannelMap{{QStringLiteral("retryable"), retryable.isBool() && retryable.toBool()}});
    }
    const ChannelValue &bytes = answer[QStringLiteral("bytes")];
    if (bytes.isBytes())
        co_return bytes.toBytes();
    if (!bytes.isList())
        throw core::FormatException(QStringLiteral("invalid native source bytes"));
    QByteArray out;
    out.reserve(bytes.toList().size());
    for (const ChannelValue &item : bytes.toList()) {
        if (!item.isInt())
            throw core::FormatException(QStringLiteral("invalid native source bytes"));
        out.append(static_cast<char>(item.toInt() & 0xFF));
    }
    co_return out;
}

} // namespace wendro::lan_share
