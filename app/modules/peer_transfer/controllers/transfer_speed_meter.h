#pragma once

#include <QtGlobal>

#include <optional>

namespace wendro::peer_transfer {

// The speed shown while bytes move: each sampling period's own speed, smoothed against the
// speed shown before it. A period that moved nothing shows zero at once, and after a zero (or
// before any speed) the period's speed is shown as it is.
class TransferSpeedMeter {
public:
    // Weights of the speed shown before and of the new period's speed.
    static constexpr double kPreviousWeight = 0.35;
    static constexpr double kPeriodWeight = 0.65;

    // Starts a period at these bytes, now.
    void restart(qint64 bytes, qint64 nowMicros)
    {
        _periodBytes = bytes;
        _periodStart = nowMicros;
    }

    // Ends the period at these bytes, now, and starts the next; gives the speed to show, or
    // nothing when no time has passed (the period goes on).
    std::optional<double> sample(qint64 bytes, qint64 nowMicros, std::optional<double> shown)
    {
        const qint64 elapsed = nowMicros - _periodStart;
        if (elapsed <= 0)
            return std::nullopt;
        const qint64 delta = bytes - _periodBytes;
        const double periodSpeed =
            delta > 0 ? static_cast<double>(delta) * 1'000'000.0 / static_cast<double>(elapsed) : 0.0;
        double next = periodSpeed;
        if (shown && *shown != 0.0 && periodSpeed != 0.0)
            next = kPreviousWeight * *shown + kPeriodWeight * periodSpeed;
        restart(bytes, nowMicros);
        return next;
    }

    // A resumed transfer first reports the bytes the receiver held from before. Once this is
    // called, the next byte count above zero given to takeResumedPrefix starts a period instead
    // of counting as moved; restart leaves the wait as it is.
    void expectResumedPrefix() { _prefixPending = true; }
    void forgetResumedPrefix() { _prefixPending = false; }
    // Starts a period at these bytes, now, when they are the awaited prefix; true when they were.
    bool takeResumedPrefix(qint64 bytes, qint64 nowMicros)
    {
        if (!_prefixPending || bytes <= 0)
            return false;
        _prefixPending = false;
        restart(bytes, nowMicros);
        return true;
    }

private:
    qint64 _periodBytes = 0;
    qint64 _periodStart = 0;
    bool _prefixPending = false;
};

} // namespace wendro::peer_transfer
