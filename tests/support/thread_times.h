#pragma once

// What the calling thread has spent, for the benchmarks and the whole-program driver that time
// the UI thread's gaps: its CPU time, and its wait on a run queue for a core. A gap that holds
// neither is the thread blocked in a call.
#include <QtGlobal>

#include <cstdio>
#include <ctime>

namespace wendro::test {

// The calling thread's CPU time so far, in nanoseconds.
inline qint64 threadCpuNanos()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Nanoseconds the calling thread has waited on a run queue (the second field of its
// schedstat); 0 where the kernel does not tell.
inline qint64 runQueueWaitNanos()
{
    std::FILE *file = std::fopen("/proc/thread-self/schedstat", "r");
    unsigned long long running = 0, waiting = 0;
    if (file) {
        if (std::fscanf(file, "%llu %llu", &running, &waiting) != 2)
            waiting = 0;
        std::fclose(file);
    }
    return qint64(waiting);
}

} // namespace wendro::test
