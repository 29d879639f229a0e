// The host program: makes the transfer platform, then the window around it, starts the
// application library, then opens the file-picker channel and the platform channel.
#include "host/host_channels.h"
#include "host/main_window.h"
#include "host/receive/linux_receive_service.h"

#include "app_entry.h"
#include "channel/binary_messenger.h"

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
    wendro::host::LinuxTransferPlatformOptions options = wendro::host::LinuxTransferPlatform::productionOptions(wendro::app::preferencesFilePath());
    options.receiveServiceFactory = [](wendro::host::LinuxTransferPlatform &platform) {
        return std::make_unique<wendro::host::LinuxReceiveService>(platform);
    };
    auto platform = std::make_unique<wendro::host::LinuxTransferPlatform>(std::move(options));
    auto *window = new wendro::host::MainWindow(std::move(platform));

    // The window goes away once the application is down: destroying it closes the platform,
    // and calls that arrive after that find no window and get no answer.
    QObject::connect(window, &wendro::host::MainWindow::windowGone, window, &QObject::deleteLater);
    QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);
    window->setShutdownHook([window](std::function<void()> done) {
        // Bounded: a shutdown that hangs must not keep the process alive.
        auto finished = std::make_shared<bool>(false);
        auto finish = [finished, done] {
            if (std::exchange(*finished, true))
                return;
            done();
        };
        QTimer::singleShot(kShutdownTimeoutMs, window, finish);
        wendro::app::runDetached(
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
    window->show();
    wendro::app::runDetached(wendro::app::main({window, &messenger}), QStringLiteral("startup"));
    wendro::host::registerFilePickerChannel(messenger, window);
    wendro::host::registerTransferPlatformChannel(messenger, window);
    const int code = application.exec();
    delete window; // still here when the loop ended another way
    return code;
}
