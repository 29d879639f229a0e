#include "transfer_speed_sampling.h"

#include "modules/peer_transfer/controllers/peer_transfer_clock.h"

namespace wendro::peer_transfer {

TransferSpeedSampling::TransferSpeedSampling(std::shared_ptr<PeerTransferClock> clock, std::function<qint64()> shownBytes,
                                             QObject *parent)
    : QObject(parent), _clock(std::move(clock)), _shownBytes(std::move(shownBytes))
{
}

TransferSpeedSampling::~TransferSpeedSampling() = default;

void TransferSpeedSampling::start()
{
    if (_timer)
        return;
    _meter.restart(_shownBytes(), _clock->nowMicros());
    _timer = _clock->startPeriodic(std::chrono::milliseconds(kSamplePeriodMs), [this] { tick(); });
}

void TransferSpeedSampling::stop()
{
    _timer.reset();
    _meter.restart(_shownBytes(), 0);
    setBytesPerSecond(std::nullopt);
}

void TransferSpeedSampling::takeResumedPrefix()
{
    // Counted from here on, a period's speed holds only what this run moved.
    _meter.takeResumedPrefix(_shownBytes(), _clock->nowMicros());
}

void TransferSpeedSampling::tick()
{
    if (std::optional<double> shown = _meter.sample(_shownBytes(), _clock->nowMicros(), _bytesPerSecond))
        setBytesPerSecond(*shown);
}

void TransferSpeedSampling::setBytesPerSecond(std::optional<double> value)
{
    if (_bytesPerSecond == value)
        return;
    _bytesPerSecond = value;
    Q_EMIT bytesPerSecondChanged();
}

} // namespace wendro::peer_transfer
