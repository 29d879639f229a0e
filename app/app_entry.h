#pragma once

// The application library's entry: plug-in registration, the start-up sequence and the
// shutdown hook that the host calls when its window goes away.
#include "channel/binary_messenger.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

class QQuickView;

namespace wendro::core {
class PreferencesStore;
}

namespace wendro::app {

struct AppHost {
    QQuickView *view = nullptr;
    channel::BinaryMessenger *messenger = nullptr;
};

// The start-up steps in their order; tests replace them.
struct StartupSteps {
    std::function<void()> ensureUiBinding;
    std::function<QCoro::Task<void>()> initializeErrorReporting;
    std::function<QCoro::Task<void>()> initializeEngineBridge;
    std::function<QCoro::Task<std::shared_ptr<core::PreferencesStore>>()> loadPreferences;
    std::function<void(std::shared_ptr<core::PreferencesStore>)> restoreLanguage;
    std::function<void(std::shared_ptr<core::PreferencesStore>)> runRoot;
};

StartupSteps defaultStartupSteps(AppHost host);

// Runs the steps in order, awaiting each; a failure ends start-up there and propagates.
QCoro::Task<void> runStartup(StartupSteps steps);

// Starts `task` without waiting for it; a failure is recorded by the error reporter under `what`.
void runDetached(QCoro::Task<void> task, const QString &what);

// Where the application keeps its preferences (the host reads the language choice from it).
QString preferencesFilePath();

// Registers the application-side plug-in implementations; run by the host before main().
void registerPlugins();

// The entry point. Failures are uncaught: the caller starts it detached, which records them.
QCoro::Task<void> main(AppHost host);

// Runs the application's shutdown once: the presence lifecycle's disposal, which ends with the
// shutdown sequence; later calls complete at once.
QCoro::Task<void> shutdown();

} // namespace wendro::app
