#pragma once

// The speed the page shows while a transfer's bytes move: a sample of the bytes shown every
// sampling period, smoothed by TransferSpeedMeter, and no speed once sampling stops. The
// device-transfer controller owns it and reads the bytes from the progress it shows; it starts
// sampling while a snapshot reports bytes moving and stops it at every other stage and at every
// reset of the progress. Everything runs on the UI thread.
#include "modules/peer_transfer/controllers/transfer_speed_meter.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class PeerTransferClock;

class TransferSpeedSampling : public QObject {
    Q_OBJECT

public:
    static constexpr int kSamplePeriodMs = 500;

    // `shownBytes` gives the bytes the page shows as moved.
    TransferSpeedSampling(std::shared_ptr<PeerTransferClock> clock, std::function<qint64()> shownBytes,
                          QObject *parent = nullptr);
    ~TransferSpeedSampling() override;

    // Nothing while no speed is known.
    std::optional<double> bytesPerSecond() const { return _bytesPerSecond; }

    // Samples from the bytes shown now on; while sampling, does nothing.
    void start();
    // No more samples, and no speed shown.
    void stop();
    // A resumed send first reports the bytes held from before (see TransferSpeedMeter): once
    // expected, the bytes shown when takeResumedPrefix is called start the measurement instead
    // of counting as moved.
    void expectResumedPrefix() { _meter.expectResumedPrefix(); }
    void forgetResumedPrefix() { _meter.forgetResumedPrefix(); }
    void takeResumedPrefix();

Q_SIGNALS:
    void bytesPerSecondChanged();

private:
    void tick();
    void setBytesPerSecond(std::optional<double> value);

    std::shared_ptr<PeerTransferClock> _clock;
    std::function<qint64()> _shownBytes;
    std::unique_ptr<QObject> _timer;
    TransferSpeedMeter _meter;
    std::optional<double> _bytesPerSecond;
};

} // namespace wendro::peer_transfer
