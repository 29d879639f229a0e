#pragma once

// The longest gap between the ticks of a 1 ms timer on the calling thread, from start() to
// stop(), with the thread's CPU time in it and its wait for a core, and the most CPU time the
// thread spent in any one gap. On a loaded machine a gap with little CPU time in it is the thread
// waiting for a core, not work that held it; a gap with neither is the thread blocked in a call.
#include "support/thread_times.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace wendro::bench {

class GapMonitor {
public:
    GapMonitor()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { tick(); });
    }
    // Starts over: what an earlier start() measured is forgotten.
    void start()
    {
        _longest = _longestCpu = _longestWait = _mostCpu = 0;
        _clock.start();
        _last = 0;
        _lastCpu = test::threadCpuNanos();
        _lastWait = test::runQueueWaitNanos();
        _timer.start();
    }
    // Ends the gap under way, so that it counts too, and returns the longest.
    double stop()
    {
        tick();
        _timer.stop();
        return longestMs();
    }
    double longestMs() const { return double(_longest) / 1e6; }
    double mostCpuMs() const { return double(_mostCpu) / 1e6; }
    // Of the longest gap: the thread's CPU time, and its wait for a core.
    double longestCpuMs() const { return double(_longestCpu) / 1e6; }
    double longestWaitMs() const { return double(_longestWait) / 1e6; }

private:
    void tick()
    {
        const qint64 now = _clock.nsecsElapsed();
        const qint64 cpu = test::threadCpuNanos();
        const qint64 wait = test::runQueueWaitNanos();
        if (now - _last > _longest) {
            _longest = now - _last;
            _longestCpu = cpu - _lastCpu;
            _longestWait = wait - _lastWait;
        }
        _mostCpu = std::max(_mostCpu, cpu - _lastCpu);
        _last = now;
        _lastCpu = cpu;
        _lastWait = wait;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _lastCpu = 0;
    qint64 _lastWait = 0;
    qint64 _longest = 0;
    qint64 _longestCpu = 0;
    qint64 _longestWait = 0;
    qint64 _mostCpu = 0;
};

} // namespace wendro::bench
