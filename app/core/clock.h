#pragma once

// The wall clock: every service that stamps or compares times of day reads the time through a
// WallClock it was given, the system's by default; tests hand in one they move by hand.
#include <QDateTime>

#include <functional>

namespace wendro::core {

using WallClock = std::function<QDateTime()>;

// The system's time, in the local time zone.
inline QDateTime systemTime() { return QDateTime::currentDateTime(); }
// The system's time, in UTC.
inline QDateTime systemTimeUtc() { return QDateTime::currentDateTimeUtc(); }

} // namespace wendro::core
