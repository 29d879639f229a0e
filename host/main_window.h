#pragma once

#include <QQuickView>

#include <functional>

namespace wendro::host {

// The program's one window. Closing it first runs the application's shutdown, then quits.
class MainWindow : public QQuickView {
    Q_OBJECT

public:
    using ShutdownHook = std::function<void(std::function<void()> done)>;

    explicit MainWindow(QWindow *parent = nullptr);

    // Called once when the user closes the window; calls done() when the application is down.
    void setShutdownHook(ShutdownHook hook) { _shutdownHook = std::move(hook); }

Q_SIGNALS:
    void windowGone();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    ShutdownHook _shutdownHook;
    bool _closing = false;
    bool _closed = false;
};

} // namespace wendro::host
