#pragma once

// Time as the device-transfer controller sees it: a monotonic clock, pauses and a periodic
// tick. The steady implementation uses the event loop; tests drive a hand-set one.
#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace wendro::peer_transfer {

class PeerTransferClock {
public:
    virtual ~PeerTransferClock() = default;

    virtual qint64 nowMicros() const = 0;
    virtual QCoro::Task<void> pause(std::chrono::milliseconds duration) = 0;
    // Calls `tick` every `period` on the UI thread until the returned handle is dropped.
    virtual std::unique_ptr<QObject> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) = 0;
};

class SteadyPeerTransferClock : public PeerTransferClock {
public:
    qint64 nowMicros() const override;
    QCoro::Task<void> pause(std::chrono::milliseconds duration) override;
    std::unique_ptr<QObject> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) override;
};

} // namespace wendro::peer_transfer
