#include "peer_transfer_clock.h"

#include <QCoroTimer>
#include <QTimer>

namespace wendro::peer_transfer {

qint64 SteadyPeerTransferClock::nowMicros() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QCoro::Task<void> SteadyPeerTransferClock::pause(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

std::unique_ptr<QObject> SteadyPeerTransferClock::startPeriodic(std::chrono::milliseconds period,
                                                                 std::function<void()> tick)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(period);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [tick = std::move(tick)] { tick(); });
    timer->start();
    return timer;
}

} // namespace wendro::peer_transfer
