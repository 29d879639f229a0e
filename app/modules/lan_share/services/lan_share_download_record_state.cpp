#include "modules/lan_share/services/lan_share_download_record_state.h"

#include <algorithm>

namespace wendro::lan_share {

LanShareDownloadRecordState::LanShareDownloadRecordState(QString id, QString clientAddress, QString userAgent, QDateTime now,
                                                         std::int64_t totalBytes)
    : id(std::move(id)), clientAddress(std::move(clientAddress)), userAgent(std::move(userAgent)), startedAt(now),
      totalBytes(totalBytes), updatedAt(now)
{
}

std::int64_t LanShareDownloadRecordState::coveredBytes() const
{
    std::int64_t sum = 0;
    for (const ByteRange &range : completedRanges)
        sum += range.size();
    return sum;
}

std::int64_t LanShareDownloadRecordState::coveredBytesWith(ByteRange range) const
{
    if (range.size() <= 0)
        return coveredBytes();
    LanShareDownloadRecordState with = *this;
    with.addCompletedRange(range, totalBytes);
    return with.coveredBytes();
}

void LanShareDownloadRecordState::resetForFullDownload()
{
    completedRanges.clear();
    transferredBytes = 0;
}

void LanShareDownloadRecordState::addCompletedRange(ByteRange range, std::int64_t length)
{
    if (length == 0) {
        completedRanges = {ByteRange{0, -1}};
        return;
    }
    QList<ByteRange> all = completedRanges;
    all.append(range);
    std::stable_sort(all.begin(), all.end(), [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    QList<ByteRange> merged;
    for (const ByteRange &next : all) {
        if (!merged.isEmpty() && next.start <= merged.last().end + 1)
            merged.last().end = std::max(merged.last().end, next.end);
        else
            merged.append(next);
    }
    completedRanges = merged;
}

LanShareDownloadRecord LanShareDownloadRecordState::snapshot() const
{
    return LanShareDownloadRecord{id, clientAddress, userAgent, startedAt, updatedAt, status, transferredBytes, totalBytes, message};
}

} // namespace wendro::lan_share
