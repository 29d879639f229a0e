#include "main_window.h"

#include <QCloseEvent>

namespace wendro::host {

MainWindow::MainWindow(QWindow *parent) : QQuickView(parent)
{
    setTitle(QStringLiteral("Wendro LAN"));
    setMinimumSize(QSize(360, 480));
    resize(1280, 800);
    setColor(Qt::white);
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
