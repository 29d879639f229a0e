#pragma once

#include "channel/method_channel.h"
#include "infrastructure/transfer/lan_share_native_source_reader.h"

namespace wendro::lan_share {

// The reader over the channel "wend.transfer/source_reader", method "readSourceChunk". The
// desktop host registers no handler, so on this host every call fails as not implemented.
class MethodChannelLanShareNativeSourceReader : public LanShareNativeSourceReader {
public:
    static constexpr const char *kChannelName = "wend.transfer/source_reader";

    explicit MethodChannelLanShareNativeSourceReader(channel::BinaryMessenger &messenger);

    QCoro::Task<QByteArray> read(QString token, std::optional<QString> relativePath, std::int64_t offset,
                                 std::int64_t maxBytes) override;

private:
    channel::MethodChannel _channel;
};

} // namespace wendro::lan_share
