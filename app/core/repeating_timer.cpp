#include "core/repeating_timer.h"

namespace wendro::core {

void QtRepeatingTimer::start(std::chrono::milliseconds interval, std::function<void()> onTick)
{
    stop();
    _connection = QObject::connect(&_timer, &QTimer::timeout, &_timer, [onTick = std::move(onTick)] { onTick(); });
    _timer.start(interval);
}

void QtRepeatingTimer::stop()
{
    _timer.stop();
    QObject::disconnect(_connection);
}

} // namespace wendro::core
