#pragma once

// Reads one chunk of a content-provider source that the host answered with a descriptor.
#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

namespace wendro::lan_share {

class LanShareNativeSourceReader {
public:
    static constexpr std::int64_t kMaxChunkBytes = 1048576;

    virtual ~LanShareNativeSourceReader() = default;

    // Up to maxBytes (1 to 1048576) bytes at offset; an empty answer is the end of the source.
    virtual QCoro::Task<QByteArray> read(QString token, std::optional<QString> relativePath, std::int64_t offset,
                                         std::int64_t maxBytes) = 0;
};

} // namespace wendro::lan_share
