#pragma once

// What incoming-transfer attention needs from the main window and the clock. The production
// classes wrap a QWindow and a QTimer; tests use fakes.
#include <chrono>
#include <functional>

namespace wendro::host {

class AttentionWindow {
public:
    virtual ~AttentionWindow() = default;

    // Whether the program is the one in front.
    virtual bool isApplicationActive() const = 0;
    // Whether the main window is minimized.
    virtual bool isMinimized() const = 0;
    // One informational attention request; gives its identifier.
    virtual int requestAttention() = 0;
    virtual void cancelAttention(int requestId) = 0;
    // The one observer of activation changes (true: became active; false: resigned).
    virtual void setActivationObserver(std::function<void(bool active)> observer) = 0;
};

// A one-shot timer; starting it again replaces the pending shot.
class AttentionTimer {
public:
    virtual ~AttentionTimer() = default;
    virtual void start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
};

} // namespace wendro::host
