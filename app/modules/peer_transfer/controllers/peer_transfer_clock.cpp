#include "peer_transfer_clock.h"

#include "core/repeating_timer.h"

#include <QCoroTimer>

namespace wendro::peer_transfer {

namespace {

// Ticks until it is dropped.
class PeriodicTick : public QObject {
public:
    core::QtRepeatingTimer timer;
};

} // namespace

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
    auto handle = std::make_unique<PeriodicTick>();
    handle->timer.start(period, std::move(tick));
    return handle;
}

} // namespace wendro::peer_transfer
