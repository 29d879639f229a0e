#include "app_entry.h"
#include "channel/method_channel.h"
#include "core/errors.h"
#include "root/app_binding.h"

#include "support/async_test.h"
#include "support/recording_engine_api.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;

namespace {

struct Recorder {
    QStringList steps;
    QString failAt;

    // Logs the name before throwing, so a failing step still appears in steps; the expected prefix
    // in the failure test counts on this.
    void hit(const QString &name)
    {
        steps.append(name);
        if (name == failAt)
            throw core::StateError(name + QStringLiteral(" failed"));
    }
};

// The closures hold r by reference, so the Recorder must outlive the startup run, while prefsPath
// is copied into the closure that needs it.
app::StartupSteps recordingSteps(Recorder &r, const QString &prefsPath)
{
    app::StartupSteps s;
    s.ensureUiBinding = [&r] { r.hit(QStringLiteral("binding")); };
    s.initializeErrorReporting = [&r]() -> QCoro::Task<void> {
        r.hit(QStringLiteral("errors"));
        co_return;
    };
    s.initializeEngineBridge = [&r]() -> QCoro::Task<void> {
        r.hit(QStringLiteral("engine"));
        co_return;
    };
    s.loadPreferences = [&r, prefsPath]() -> QCoro::Task<std::shared_ptr<core::PreferencesStore>> {
        r.hit(QStringLiteral("preferences"));
        co_return co_await core::PreferencesStore::load(prefsPath);
    };
    s.restoreLanguage = [&r](std::shared_ptr<core::PreferencesStore> store) {
        EXPECT_NE(store, nullptr);
        r.hit(QStringLiteral("language"));
    };
    s.runRoot = [&r](std::shared_ptr<core::PreferencesStore> store) {
        EXPECT_NE(store, nullptr);
        r.hit(QStringLiteral("root"));
    };
    return s;
}

const QStringList kAll{QStringLiteral("binding"), QStringLiteral("errors"), QStringLiteral("engine"),
                       QStringLiteral("preferences"), QStringLiteral("language"), QStringLiteral("root")};

TEST(Startup, StepsRunInOrder)
{
    QTemporaryDir dir;
    Recorder r;
    test::await(app::runStartup(recordingSteps(r, dir.filePath(QStringLiteral("p.json")))));
    EXPECT_EQ(r.steps, kAll);
}

class StartupFailure : public ::testing::TestWithParam<int> {};

TEST_P(StartupFailure, AFailingStepStopsTheRest)
{
    QTemporaryDir dir;
    Recorder r;
    r.failAt = kAll[GetParam()];
    EXPECT_THROW(test::await(app::runStartup(recordingSteps(r, dir.filePath(QStringLiteral("p.json"))))),
                 core::StateError);
    // The extra one covers the failing step itself: parameter 2 fails "engine" and expects
    // binding, errors, engine.
    EXPECT_EQ(r.steps, kAll.mid(0, GetParam() + 1));
}

// Range excludes its end, giving indexes 0 to 5 into kAll; a step added there needs a larger
// bound.
INSTANTIATE_TEST_SUITE_P(EachStep, StartupFailure, ::testing::Range(0, 6));

TEST(CompositionRoot, RegistersThePreferencesStoreOnceAndKeepsTheInstance)
{
    QTemporaryDir dir;
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    // A host whose platform channel accepts every call, so that shutdown can switch keep-awake off.
    channel::InProcessMessenger messenger;
    channel::MethodChannel platformHost(QStringLiteral("wend.transfer/platform"), messenger);
    platformHost.setMethodCallHandler(
        [](const channel::MethodCall &, channel::MethodResult result) { result.reply(channel::ChannelReply::success({})); });
    test::RecordingEngineApi engineApi;
    core::ServiceRegistry registry;
    shell::AppBinding binding(store, &messenger, registry, engineApi);
    binding.dependencies();
    // The repeated call must leave the registered store in place.
    binding.dependencies();
    EXPECT_EQ(registry.get<core::PreferencesStore>(), store);
    EXPECT_EQ(registry.get<core::PreferencesStore>(), registry.get<core::PreferencesStore>());
    EXPECT_NO_THROW(test::await(binding.disposeAllServices()));
}

} // namespace
