#pragma once

// Where one transfer spends its time: the busy time of each stage of its pipeline, summed over
// the threads that run it, logged as one line when the transfer ends. A stage's MiB/s is what it
// would carry if it ran alone; the slowest one sets the transfer's pace.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace wend {

class StageTimes {
public:
    enum Stage {
        read,    // sender: reading the source
        hash,    // either: BLAKE3 of the data
        seal,    // sender: encrypting frames
        send,    // sender: writing frames to the socket, waiting for room included
        receive, // receiver: reading frames from the socket, waiting for them included
        open,    // receiver: decrypting frames
        write,   // receiver: writing the file
        settle,  // receiver: waiting for the file's write-back
        commit,  // receiver: the host's flush and commit of each file
        count
    };

    void add(Stage stage, std::chrono::steady_clock::duration spent)
    {
        _nanoseconds[stage].fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
                                      std::memory_order_relaxed);
    }
    // "read=0.412s/2483MiB/s hash=…" for every stage that took time, over `bytes` of data.
    std::string summary(std::uint64_t bytes) const;

private:
    std::array<std::atomic<std::int64_t>, count> _nanoseconds{};
};

// Adds the time from its construction to its end to one stage.
class StageTimer {
public:
    StageTimer(StageTimes *times, StageTimes::Stage stage)
        : _times(times), _stage(stage), _start(times ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{})
    {
    }
    ~StageTimer()
    {
        if (_times)
            _times->add(_stage, std::chrono::steady_clock::now() - _start);
    }
    StageTimer(const StageTimer &) = delete;
    StageTimer &operator=(const StageTimer &) = delete;

private:
    StageTimes *_times;
    StageTimes::Stage _stage;
    std::chrono::steady_clock::time_point _start;
};

} // namespace wend
