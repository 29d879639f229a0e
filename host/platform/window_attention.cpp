/*
 * Reports application activation, raises window alerts and runs a restartable one-shot timer, all
 * through Qt.
 */
#include "host/platform/window_attention.h"

#include <QGuiApplication>

namespace wendro::host {

QWindowAttention::QWindowAttention(QWindow *window) : _window(window)
{
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (_observer)
            _observer(state == Qt::ApplicationActive);
    });
}

bool QWindowAttention::isApplicationActive() const
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool QWindowAttention::isMinimized() const
{
    // The guarded pointer turns null when the window is destroyed; the answer is then false.
    return _window && (_window->windowStates() & Qt::WindowMinimized);
}

int QWindowAttention::requestAttention()
{
    if (_window)
        _window->alert(kAlertMs);
    // A number is given even when there is no window to alert, so each call returns a new one: 1,
    // 2, 3.
    return _nextRequest++;
}

void QWindowAttention::cancelAttention(int)
{
    // The bounded alert ends by itself (see the class comment).
}

void QWindowAttention::setActivationObserver(std::function<void(bool active)> observer)
{
    _observer = std::move(observer);
}

QTimerAttentionTimer::QTimerAttentionTimer()
{
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
}

void QTimerAttentionTimer::start(std::chrono::milliseconds delay, std::function<void()> fire)
{
    // Drops the previous callback first; otherwise a restarted timer would run the old and the new
    // one.
    cancel();
    _connection = QObject::connect(&_timer, &QTimer::timeout, &_timer, std::move(fire));
    _timer.start(delay);
}

void QTimerAttentionTimer::cancel()
{
    _timer.stop();
    QObject::disconnect(_connection);
}

} // namespace wendro::host
