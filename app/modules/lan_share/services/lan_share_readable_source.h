#pragma once

// A byte source that link sharing reads: for hashing at preparation and for each download.
#include "modules/lan_share/domain/lan_share_records.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <cstdint>
#include <optional>

namespace wendro::lan_share {

class LanShareReadableSource {
public:
    virtual ~LanShareReadableSource() = default;

    virtual QCoro::Task<std::int64_t> length() = 0;

    // The chunks from start up to, not including, end (none: to the end of the source).
    virtual QCoro::AsyncGenerator<QByteArray> openRead(std::int64_t start = 0, std::optional<std::int64_t> end = std::nullopt) = 0;

    // The identity of the local file behind the source, measured now; none when the source is
    // not a local file.
    virtual std::optional<LanShareFileIdentity> fileIdentity() { return std::nullopt; }

    // An open descriptor of that file from which the kernel may copy directly (sendfile); -1 when
    // there is none. The source keeps it open as long as it lives.
    virtual int fileDescriptor() { return -1; }
};

} // namespace wendro::lan_share
