#pragma once

// A repeating tick on the UI thread. Services hold the interface, so that tests fire the ticks
// themselves; QtRepeatingTimer is the event loop's.
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace wendro::core {

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    // Calls `onTick` every `interval` until stop() or the next start().
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
    virtual void stop() = 0;
};

class QtRepeatingTimer : public RepeatingTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override;
    void stop() override;

private:
    QTimer _timer;
    QMetaObject::Connection _connection;
};

} // namespace wendro::core
