#pragma once

// A content-provider source that the host answered with a descriptor, read chunk by chunk over
// the source-reader channel. The channel has no size query, so the length is probed around the
// size the source is expected to have.
#include "infrastructure/transfer/lan_share_native_source_reader.h"
#include "modules/lan_share/services/lan_share_readable_source.h"

#include <memory>

namespace wendro::lan_share {

class NativeLanShareReadableSource : public LanShareReadableSource {
public:
    NativeLanShareReadableSource(std::shared_ptr<LanShareNativeSourceReader> reader, QString token,
                                 std::int64_t expectedSize);

    // The expected size exactly when the source has that many bytes; one more or one less
    // otherwise.
    QCoro::Task<std::int64_t> length() override;
    // Without an end, reads up to one byte past the expected size, so that a whole read notices a
    // source that grew.
    QCoro::AsyncGenerator<QByteArray> openRead(std::int64_t start = 0, std::optional<std::int64_t> end = std::nullopt) override;

private:
    std::shared_ptr<LanShareNativeSourceReader> _reader;
    QString _token;
    std::int64_t _expectedSize;
};

} // namespace wendro::lan_share
