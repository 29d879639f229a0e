#pragma once

#include "host/platform/linux_transfer_platform.h"

#include <QQuickView>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>

namespace wendro::host {

class QWindowAttention;

// The size the window opens at: 1280×800 where the screen has room for it, else as much of the
// screen's available area (without panels and docks) as leaves room for the window frame the
// window manager adds, and never below the window's minimum.
QSize initialWindowSize(const QRect &availableArea);

// The program's one window. It owns the transfer platform, which exists before the window
// (the caller makes it first) and is closed when the window is destroyed. Closing the window
// first runs the application's shutdown, then reports windowGone.
class MainWindow : public QQuickView {
    Q_OBJECT

public:
    using ShutdownHook = std::function<void(std::function<void()> done)>;

    explicit MainWindow(std::unique_ptr<LinuxTransferPlatform> transferPlatform, QWindow *parent = nullptr);
    ~MainWindow() override;

    LinuxTransferPlatform &transferPlatform() const { return *_transferPlatform; }

    // Called once when the user closes the window; calls done() when the application is down.
    void setShutdownHook(ShutdownHook hook) { _shutdownHook = std::move(hook); }

Q_SIGNALS:
    void windowGone();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<LinuxTransferPlatform> _transferPlatform;
    std::unique_ptr<QWindowAttention> _attention;
    ShutdownHook _shutdownHook;
    bool _closing = false;
    bool _closed = false;
};

} // namespace wendro::host
