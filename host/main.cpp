// The host program: makes sure it is the only one for the user's folders, makes the transfer
// platform, then the window around it, starts the application library, then opens the
// file-picker channel and the platform channel.
#include "host/host_channels.h"
#include "host/main_window.h"
#include "host/platform/display_platform.h"
#include "host/platform/host_logging.h"
#include "host/platform/production_platform_options.h"
#include "host/receive/linux_receive_service.h"
#include "host/single_instance.h"

#include "app_entry.h"
#include "channel/binary_messenger.h"

#include <QApplication>
#include <QCoroTimer>
#include <QDir>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kShutdownTimeoutMs = 10000;

// SIGTERM (a logout, a service manager) arrives on this pipe, so that the event loop handles
// it like a close of the window.
int g_terminatePipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_terminatePipe[1], &byte, 1);
}

bool installTerminateHandler()
{
    if (::pipe2(g_terminatePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// The launcher icon at every size it was built in (the icon theme's sizes, one folder each).
QIcon windowIcon()
{
    QIcon icon;
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString &folder : sizes.entryList(QDir::Dirs)) {
        const int size = folder.section(u'x', 0, 0).toInt();
        if (size > 0)
            icon.addFile(sizes.filePath(folder + QStringLiteral("/apps/" WENDRO_APP_ID ".png")), QSize(size, size));
    }
    return icon;
}

} // namespace

int main(int argc, char **argv)
{
    wendro::host::choosePlatform();
    // What a launcher gave this start, for the running program should there be one.
    wendro::host::StartupTokens launchTokens = wendro::host::StartupTokens::fromEnvironment();
    QApplication::setApplicationName(QStringLiteral("wendro-lan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Wendro LAN"));
    QApplication::setOrganizationName(QStringLiteral("wendro"));
    // Docks and task switchers match the window to the installed menu entry by this name.
    QApplication::setDesktopFileName(QStringLiteral(WENDRO_APP_ID));
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    // Decided before anything reads or writes the user's files: a second start only asks the
    // running program to show its window, and ends.
    wendro::host::SingleInstance instance(wendro::host::SingleInstanceOptions::production(std::move(launchTokens)));
    switch (instance.claim()) {
    case wendro::host::SingleInstance::Outcome::Primary:
        break;
    case wendro::host::SingleInstance::Outcome::Forwarded:
        return 0;
    case wendro::host::SingleInstance::Outcome::Failed:
        qCCritical(lcHost).noquote() << QStringLiteral("[Host:Linux] 无法启动：") + instance.failure();
        return 1;
    }
    application.setWindowIcon(windowIcon());

    wendro::channel::InProcessMessenger messenger;
    wendro::host::LinuxTransferPlatformOptions options = wendro::host::productionPlatformOptions(wendro::app::preferencesFilePath());
    options.receiveServiceFactory = [](wendro::host::ReceiveServiceHost &platform) {
        return std::make_unique<wendro::host::LinuxReceiveService>(platform);
    };
    auto platform = std::make_unique<wendro::host::LinuxTransferPlatform>(std::move(options));
    // Owned here alone: once the event loop has ended, destroying the window closes the
    // platform, and calls that arrive after that find no window and get no answer.
    auto ownedWindow = std::make_unique<wendro::host::MainWindow>(std::move(platform));
    wendro::host::MainWindow *window = ownedWindow.get();

    // The window reports windowGone once the application is down; the loop then ends.
    QObject::connect(window, &wendro::host::MainWindow::windowGone, &application, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&instance, &wendro::host::SingleInstance::showRequested, window,
                     [window](const wendro::host::StartupTokens &tokens) {
        wendro::host::handStartupTokens(tokens, window);
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
    });
    window->setShutdownHook([window, &instance](std::function<void()> done) {
        // A start from now on waits for this process to end and then runs on its own.
        instance.stopListening();
        // Bounded: a shutdown that hangs must not keep the process alive.
        auto finished = std::make_shared<bool>(false);
        auto finish = [finished, done] {
            if (std::exchange(*finished, true))
                return;
            qCInfo(lcHost).noquote() << QStringLiteral("[Host:Linux] 应用关闭流程已结束");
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

    std::unique_ptr<QSocketNotifier> terminateNotifier;
    if (installTerminateHandler()) {
        terminateNotifier = std::make_unique<QSocketNotifier>(g_terminatePipe[0], QSocketNotifier::Read);
        QObject::connect(terminateNotifier.get(), &QSocketNotifier::activated, window, [window] {
            char bytes[16];
            while (::read(g_terminatePipe[0], bytes, sizeof bytes) > 0) {
            }
            qCInfo(lcHost).noquote() << QStringLiteral("[Host:Linux] 收到终止信号，按关闭窗口处理");
            window->close();
        });
    } else {
        qCWarning(lcHost).noquote() << QStringLiteral("[Host:Linux] 无法安装终止信号处理");
    }

    wendro::app::registerPlugins();
    window->show();
    wendro::app::runDetached(wendro::app::main({window, &messenger}), QStringLiteral("startup"));
    wendro::host::registerFilePickerChannel(messenger, window);
    wendro::host::registerTransferPlatformChannel(messenger, window);
    const int code = application.exec();
    terminateNotifier.reset();
    ownedWindow.reset();
    return code;
}
