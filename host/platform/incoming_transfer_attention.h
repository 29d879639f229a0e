#pragma once

// Draws the user's attention to the main window when an offer arrives while the user does not
// see it (the program is not in front, or its window is minimized): one informational request
// at once and one more 1.2 s later, stopped as soon as the program becomes active. Every request starts with a cancel, which makes a new generation;
// timers and observers of an older generation do nothing.
#include "host/platform/attention_window.h"

#include <QSet>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::host {

class IncomingTransferAttention {
public:
    static constexpr std::chrono::milliseconds kRepeatDelay{1200};

    IncomingTransferAttention(std::unique_ptr<AttentionTimer> timer, std::function<bool()> isClosed);
    ~IncomingTransferAttention();

    // Not owned; may be null (then nothing is ever drawn).
    void setWindow(AttentionWindow *window);

    // requestIncomingTransferAttention's body.
    void request();
    // Ends all attention state; used by the cancel method, the close sequence and activation.
    void cancel();

    std::uint64_t generation() const { return _generation; }
    const QSet<int> &requestIDs() const { return _requestIDs; }
    bool isTimerArmed() const { return _timerArmed; }
    bool isWaitingForActivation() const { return _becomeActiveObserver.has_value(); }

private:
    bool userSeesWindow() const;
    void start(std::uint64_t generation);
    void cancelRequests();
    void activationChanged(bool active);
    void timerFired(std::uint64_t generation);

    std::unique_ptr<AttentionTimer> _timer;
    std::function<bool()> _isClosed;
    AttentionWindow *_window = nullptr;
    QSet<int> _requestIDs;
    bool _timerArmed = false;
    // The generation the activation observer belongs to, while it is registered.
    std::optional<std::uint64_t> _becomeActiveObserver;
    std::uint64_t _generation = 0;
    std::optional<std::uint64_t> _startedGeneration;
};

} // namespace wendro::host
