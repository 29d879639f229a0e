/*
 * Starts the application in a fixed order and shuts it down once. defaultStartupSteps wraps each
 * stage in a function object, and runStartup awaits them in turn, so a caller can supply other
 * steps while the order stays the same. An exception from one step ends the sequence before the
 * later ones run. The last step fills the globals, and shutdown works on the binding kept there.
 */
#include "app_entry.h"
#include "app_logging.h"

#include "core/error_reporter.h"
#include "core/platform_plugins.h"
#include "engine/engine_bridge.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"
#include "root/app_binding.h"
#include "root/my_app.h"

#include <QQmlEngine>
#include <QQuickView>

namespace wendro::app {

namespace {
// Must stay declared before g_root: globals of one file are destroyed in reverse order, so the
// root goes before the binding it was built on.
std::unique_ptr<shell::AppBinding> g_binding;
std::unique_ptr<shell::MyApp> g_root;
bool g_shutdownStarted = false;
} // namespace

void runDetached(QCoro::Task<void> task, const QString &what)
{
    core::runDetached(std::move(task), what);
}

QString preferencesFilePath()
{
    return core::PreferencesStore::defaultFilePath();
}

void registerPlugins()
{
    core::PlatformPlugins::instance().registerAll(core::PlatformPlugins::defaultRegistrations());
}

StartupSteps defaultStartupSteps(AppHost host)
{
    StartupSteps steps;
    // The steps run after this function has returned, so those that need the host hold their own
    // copy of it.
    steps.ensureUiBinding = [host] {
        if (!host.view || !host.view->engine())
            throw core::StateError(QStringLiteral("the host did not provide a view with a UI engine"));
    };
    steps.initializeErrorReporting = []() -> QCoro::Task<void> {
        auto &reporter = core::ErrorReporter::instance();
        reporter.configure(core::ErrorReporter::defaultFilePath());
        reporter.setCollectionEnabled(true);
        reporter.installFrameworkHook();
        co_return;
    };
    steps.initializeEngineBridge = []() -> QCoro::Task<void> { co_await engine::EngineBridge::instance().init(); };
    steps.loadPreferences = []() { return core::PreferencesStore::load(); };
    steps.restoreLanguage = [](std::shared_ptr<core::PreferencesStore> store) {
        l10n::AppLocaleController::instance()->initialize(std::move(store));
    };
    steps.runRoot = [host](std::shared_ptr<core::PreferencesStore> store) {
        g_binding = std::make_unique<shell::AppBinding>(std::move(store), host.messenger);
        g_root = std::make_unique<shell::MyApp>(*g_binding);
        g_root->run(host.view);
        // From the root's first frame on, messages follow the language preference.
        l10n::L10n::instance()->attach(host.view->engine());
    };
    return steps;
}

// The steps are taken by value so that they live in the coroutine's frame across every suspension.
QCoro::Task<void> runStartup(StartupSteps steps)
{
    steps.ensureUiBinding();
    co_await steps.initializeErrorReporting();
    co_await steps.initializeEngineBridge();
    std::shared_ptr<core::PreferencesStore> store = co_await steps.loadPreferences();
    // Passes a copy, as the next step takes the pointer itself. The stored language is applied
    // first, so the root is built with it already in force.
    steps.restoreLanguage(store);
    steps.runRoot(std::move(store));
}

QCoro::Task<void> main(AppHost host)
{
    co_await runStartup(defaultStartupSteps(host));
    qCInfo(lcStartup).noquote() << QStringLiteral("[App] 启动完成");
}

QCoro::Task<void> shutdown()
{
    // Without a binding the root step was never reached and there is nothing to shut down. A
    // second call returns at once, even while the first is still waiting.
    if (g_shutdownStarted || !g_binding)
        co_return;
    g_shutdownStarted = true;
    co_await g_binding->shutdown();
}

} // namespace wendro::app
