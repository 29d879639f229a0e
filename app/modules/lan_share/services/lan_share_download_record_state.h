#pragma once

// The server's mutable record of one device's downloads from the current link: the byte ranges
// it received in full, its status and message, and its progress.
#include "modules/lan_share/domain/lan_share_records.h"
#include "modules/lan_share/services/lan_share_http_rules.h"

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#endif

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace wendro::lan_share {

class LanShareConnection;

class LanShareDownloadRecordState {
public:
    LanShareDownloadRecordState(QString id, QString clientAddress, QString userAgent, QDateTime now, std::int64_t totalBytes);

    // The sum of the completed ranges' sizes.
    std::int64_t coveredBytes() const;
    // What the completed ranges would cover with `range` added, counting overlaps once.
    std::int64_t coveredBytesWith(ByteRange range) const;
    // A request for the whole content starts over: its progress counts from nothing, so the
    // completed ranges and the progress are put aside (status and message stay). Once that
    // response sent everything they are dropped (`finishFullDownload(true)`); when it was cut
    // they come back with what it sent (`finishFullDownload(false)`): a client that drops a
    // restart, as aria2c -c does before it asks by range, still holds what it held.
    void resetForFullDownload();
    void finishFullDownload(bool sentAll);
    // Adds a fully sent range and merges overlapping and adjacent ranges; on an empty source the
    // ranges become the single empty range 0 to -1.
    void addCompletedRange(ByteRange range, std::int64_t length);
    LanShareDownloadRecord snapshot() const;

    QString id;
    QString clientAddress;
    QString userAgent;
    QDateTime startedAt;
    std::int64_t totalBytes = 0;
    QList<ByteRange> completedRanges;
    // The ranges put aside while a response for the whole content runs.
    std::optional<QList<ByteRange>> rangesBeforeRestart;
    QDateTime updatedAt;
    // When the latest progress snapshot went out, on the monotonic clock; none at first.
    std::optional<std::chrono::steady_clock::time_point> lastEmitAt;
    LanShareDownloadStatus status = LanShareDownloadStatus::downloading;
    std::int64_t transferredBytes = 0;
    int activeRequests = 0;
    // The connection of the GET response streaming now, and what is set once that response
    // ended and its bytes were counted.
    QPointer<LanShareConnection> streamingConnection;
    channel::OneShotEvent streamEnded;
    std::optional<QString> message;
};

} // namespace wendro::lan_share
