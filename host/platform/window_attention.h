#pragma once

// Attention on a Linux desktop: QWindow::alert (the window manager's urgency hint) on the main
// window, and a QTimer for the repeat. Qt cannot withdraw an alert it has raised; each request
// is therefore bounded and ends by itself, and activating the window ends it at once.
#include "host/platform/attention_window.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace wendro::host {

class QWindowAttention : public QObject, public AttentionWindow {
    Q_OBJECT

public:
    static constexpr int kAlertMs = 1000;

    explicit QWindowAttention(QWindow *window);

    bool isApplicationActive() const override;
    bool isMinimized() const override;
    int requestAttention() override;
    void cancelAttention(int requestId) override;
    void setActivationObserver(std::function<void(bool active)> observer) override;

private:
    QPointer<QWindow> _window;
    std::function<void(bool)> _observer;
    int _nextRequest = 1;
};

class QTimerAttentionTimer : public AttentionTimer {
public:
    QTimerAttentionTimer();
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override;
    void cancel() override;

private:
    QTimer _timer;
    QMetaObject::Connection _connection;
};

} // namespace wendro::host
