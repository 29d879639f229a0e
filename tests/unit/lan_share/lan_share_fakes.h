#pragma once

// Fakes shared by the link-share tests: a host that opens tokens as local paths and records every
// platform operation, and a content-provider reader over a byte buffer.
#include "infrastructure/transfer/lan_share_native_source_reader.h"
#include "support/dispatch_only_platform.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <map>

namespace wendro::test {

// openSource answers the path of a token (inside a folder for a relative path); releaseSource
// answers success or the queued failures. Every operation is recorded.
class PathPlatform : public DispatchOnlyPlatform {
public:
    std::map<QString, QString> paths;
    QList<peer_transfer::PlatformOperationDto> operations;
    int releaseFailures = 0;

    int count(peer_transfer::PlatformOperationKindDto kind) const
    {
        return int(std::count_if(operations.begin(), operations.end(), [kind](const auto &op) { return op.kind == kind; }));
    }
    int releasesOf(const QString &token) const
    {
        return int(std::count_if(operations.begin(), operations.end(), [&](const auto &op) {
            return op.kind == peer_transfer::PlatformOperationKindDto::releaseSource && op.token == token;
        }));
    }

    QCoro::Task<peer_transfer::PlatformOperationResultDto> dispatch(peer_transfer::PlatformOperationDto op) override
    {
        operations.append(op);
        peer_transfer::PlatformOperationResultDto r;
        if (op.kind == peer_transfer::PlatformOperationKindDto::openSource) {
            QString path = paths[op.token.value_or(QString())];
            if (op.relativePath)
                path += QLatin1Char('/') + *op.relativePath;
            r.path = path;
            r.platformHandleType = peer_transfer::PlatformHandleTypeDto::linuxPath;
        } else if (op.kind == peer_transfer::PlatformOperationKindDto::releaseSource && releaseFailures > 0) {
            --releaseFailures;
            r.errorCode = peer_transfer::StableErrorCode::fileAccessLost;
        }
        co_return r;
    }
};

// Answers reads from `content`; `overlong` extra bytes make every answer too long.
class BufferReader : public lan_share::LanShareNativeSourceReader {
public:
    QByteArray content;
    qsizetype overlong = 0;
    QCoro::Task<QByteArray> read(QString, std::optional<QString>, std::int64_t offset, std::int64_t maxBytes) override
    {
        co_return content.mid(offset, qsizetype(maxBytes + overlong));
    }
};

} // namespace wendro::test
