#include "main_window.h"

#include "host/platform/window_attention.h"

#include <QCloseEvent>

namespace wendro::host {

MainWindow::MainWindow(std::unique_ptr<LinuxTransferPlatform> transferPlatform, QWindow *parent)
    : QQuickView(parent), _transferPlatform(std::move(transferPlatform))
{
    setTitle(QStringLiteral("Wendro LAN"));
    setMinimumSize(QSize(360, 480));
    resize(1280, 800);
    setColor(Qt::white);
    _attention = std::make_unique<QWindowAttention>(this);
    _transferPlatform->setAttentionWindow(_attention.get());
}

MainWindow::~MainWindow()
{
    _transferPlatform->close();
    _transferPlatform->setAttentionWindow(nullptr);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_closed || !_shutdownHook) {
        _closed = true;
        Q_EMIT windowGone();
        QQuickView::closeEvent(event);
        return;
    }
    // Keep the window until the application has shut down, then close for real.
    event->ignore();
    if (_closing)
        return;
    _closing = true;
    _shutdownHook([this] {
        _closed = true;
        close();
    });
}

} // namespace wendro::host
