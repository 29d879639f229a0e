/*
 * Keeps the byte ranges one device has received as a sorted, merged list and derives coverage from
 * it. A restart of the whole content sets that list aside with resetForFullDownload();
 * finishFullDownload() must follow once the response ends, either dropping the old ranges or
 * merging them with the new ones.
 */
#include "modules/lan_share/services/lan_share_download_record_state.h"

#include <algorithm>
#include <utility>

namespace wendro::lan_share {

namespace {

// The ranges plus `range`, sorted by start and merged where they overlap or touch.
QList<ByteRange> withRange(QList<ByteRange> ranges, ByteRange range)
{
    ranges.append(range);
    std::stable_sort(ranges.begin(), ranges.end(), [](const ByteRange &a, const ByteRange &b) { return a.start < b.start; });
    QList<ByteRange> merged;
    for (const ByteRange &next : std::as_const(ranges)) {
        // Ends are inclusive, hence the + 1: 0-99 and 100-199 become 0-199, while 0-99 and 101-199
        // stay apart. The maximum below keeps 0-99 whole when 10-20 follows.
        if (!merged.isEmpty() && next.start <= merged.last().end + 1)
            merged.last().end = std::max(merged.last().end, next.end);
        else
            merged.append(next);
    }
    return merged;
}

} // namespace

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
    std::int64_t sum = 0;
    // Works on a copy, so the completed ranges stay unchanged. With 0-99 completed, 50-149 gives
    // 150, not 200.
    for (const ByteRange &merged : withRange(completedRanges, range))
        sum += merged.size();
    return sum;
}

void LanShareDownloadRecordState::resetForFullDownload()
{
    // A second restart before the first one's end keeps the ranges of before the first.
    if (!rangesBeforeRestart)
        rangesBeforeRestart = completedRanges;
    completedRanges.clear();
    transferredBytes = 0;
}

void LanShareDownloadRecordState::finishFullDownload(bool sentAll)
{
    if (!rangesBeforeRestart)
        return;
    // Emptying the optional lets the next restart put its own ranges aside.
    QList<ByteRange> before = *std::exchange(rangesBeforeRestart, std::nullopt);
    if (sentAll)
        return;
    // With 500-999 held before and 0-199 added during the cut restart, both ranges remain.
    for (const ByteRange &range : std::as_const(completedRanges))
        before = withRange(std::move(before), range);
    completedRanges = std::move(before);
}

void LanShareDownloadRecordState::addCompletedRange(ByteRange range, std::int64_t length)
{
    if (length == 0) {
        // The list is then not empty although it covers 0 bytes.
        completedRanges = {ByteRange{0, -1}};
        return;
    }
    completedRanges = withRange(completedRanges, range);
}

LanShareDownloadRecord LanShareDownloadRecordState::snapshot() const
{
    // Values go by position; neighbours such as the two times share a type, so a swap would still
    // compile.
    return LanShareDownloadRecord{id, clientAddress, userAgent, startedAt, updatedAt, status, transferredBytes, totalBytes, message};
}

} // namespace wendro::lan_share
