#pragma once

// The wall clock: every service that stamps or compares times of day reads the time through a
// WallClock it was given, the system's by default; tests hand in one they move by hand.
#include <QDateTime>

#include <chrono>
#include <functional>

#include <time.h>

namespace wendro::core {

using WallClock = std::function<QDateTime()>;

// The system's time, in the local time zone.
inline QDateTime systemTime() { return QDateTime::currentDateTime(); }
// The system's time, in UTC.
inline QDateTime systemTimeUtc() { return QDateTime::currentDateTimeUtc(); }

// The time since the machine booted, the time it slept included (CLOCK_BOOTTIME). Unlike the
// monotonic clock, which stands still during a suspend, it measures a span of minutes as the wall
// clock does, without following changes of the time of day.
inline std::chrono::nanoseconds sinceBoot()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace wendro::core
