#pragma once

// The snapshots of one transfer. Any thread updates the state; publishing happens on the engine's
// thread: every stage change as its own snapshot, in order, and progress at most every 100 ms.
#include "wire.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace wend {

class SnapshotFeed : public std::enable_shared_from_this<SnapshotFeed> {
public:
    SnapshotFeed(std::uint64_t sessionId, std::uint64_t totalBytes, std::uint32_t totalFiles);

    // Starts the progress ticker; on the engine's thread.
    void startTicker();

    // Changes the state; `stageChange` publishes the result as a snapshot of its own.
    void update(const std::function<void(TransferSnapshotDto &)> &change, bool stageChange);
    void stage(TransferStageDto stage);
    void addProgress(std::uint64_t bytes);
    // The last snapshot: a terminal stage; later updates are ignored.
    void finish(TransferStageDto stage, std::optional<TransferFailureDto> failure, std::optional<std::string> detail);
    TransferSnapshotDto current() const;

private:
    void flush();
    void tick();

    std::uint64_t _sessionId;
    mutable std::mutex _mutex;
    TransferSnapshotDto _state;
    std::deque<TransferSnapshotDto> _pending;
    bool _dirty = false;
    bool _finished = false;
};

} // namespace wend
