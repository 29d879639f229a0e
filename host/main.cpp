// The host program: creates the application and its window, registers the channel handlers and
// hands the window and the messenger to the application library.
#include "main_window.h"

#include "app_entry.h"
#include "channel/binary_messenger.h"
#include "core/error_reporter.h"

#include <QApplication>
#include <QCoroTimer>
#include <QTimer>

namespace {
constexpr int kShutdownTimeoutMs = 10000;
}

int main(int argc, char **argv)
{
    QApplication::setApplicationName(QStringLiteral("wendro-lan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Wendro LAN"));
    QApplication::setOrganizationName(QStringLiteral("wendro"));
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    wendro::channel::InProcessMessenger messenger;
    wendro::host::MainWindow window;

    QObject::connect(&window, &wendro::host::MainWindow::windowGone, &application, &QCoreApplication::quit);
    window.setShutdownHook([&window](std::function<void()> done) {
        // Bounded: a shutdown that hangs must not keep the process alive.
        auto finished = std::make_shared<bool>(false);
        auto finish = [finished, done] {
            if (std::exchange(*finished, true))
                return;
            done();
        };
        QTimer::singleShot(kShutdownTimeoutMs, &window, finish);
        wendro::core::runDetached(
            [](std::function<void()> finish) -> QCoro::Task<void> {
                struct Always {
                    std::function<void()> f;
                    ~Always() { f(); }
                } always{std::move(finish)};
                co_await wendro::app::shutdown();
            }(finish),
            QStringLiteral("shutdown"));
    });

    wendro::app::registerPlugins();
    window.show();
    wendro::core::runDetached(wendro::app::main({&window, &messenger}), QStringLiteral("startup"));
    return application.exec();
}
