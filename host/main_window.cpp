#include "main_window.h"

#include "host/platform/window_attention.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QScreen>

#include <algorithm>

namespace wendro::host {

namespace {

constexpr QSize kPreferredSize(1280, 800);
constexpr QSize kMinimumSize(360, 480);
// What a window manager's title bar and borders take around the window's own area.
constexpr QSize kFrameAllowance(32, 64);

} // namespace

QSize initialWindowSize(const QRect &availableArea)
{
    if (availableArea.isEmpty())
        return kPreferredSize;
    const QSize room = availableArea.size() - kFrameAllowance;
    return QSize(std::clamp(room.width(), kMinimumSize.width(), kPreferredSize.width()),
                 std::clamp(room.height(), kMinimumSize.height(), kPreferredSize.height()));
}

MainWindow::MainWindow(std::unique_ptr<LinuxTransferPlatform> transferPlatform, QWindow *parent)
    : QQuickView(parent), _transferPlatform(std::move(transferPlatform))
{
    setTitle(QStringLiteral("Wendro LAN"));
    setMinimumSize(kMinimumSize);
    resize(initialWindowSize(screen() ? screen()->availableGeometry() : QRect()));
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
    // The shutdown may finish inside this very call (nothing to stop when the application never
    // started); close() from within closeEvent is ignored by QWindow, so the real close is queued.
    _shutdownHook([this] {
        _closed = true;
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
    });
}

} // namespace wendro::host
