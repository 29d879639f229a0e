#include "core/preferences_store.h"
#include "l10n/app_locale_controller.h"
#include "root/app_binding.h"
#include "root/my_app.h"
#include "shell/custom_toast.h"

#include "support/async_test.h"
#include "support/qml_page_fixture.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace wendro;

class RootView : public ::testing::Test, public test::QmlPageFixture {};

TEST_F(RootView, TheRootComesUpOffscreenAndShowsTheHomePage)
{
    QTemporaryDir dir;
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    core::ServiceRegistry registry;
    shell::AppBinding binding(store, nullptr, registry);
    shell::MyApp root(binding);
    QQuickView view;
    view.resize(1280, 800);
    ASSERT_NO_THROW(root.run(&view));
    view.show();
    ASSERT_NE(view.rootObject(), nullptr);
    EXPECT_EQ(view.rootObject()->objectName(), QStringLiteral("myApp"));
    EXPECT_TRUE(binding.hasRun());
    EXPECT_TRUE(registry.isRegistered<core::PreferencesStore>());
}

TEST_F(RootView, ALanguageChangeRestoresTheToastDurations)
{
    QTemporaryDir dir;
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    core::ServiceRegistry registry;
    shell::AppBinding binding(store, nullptr, registry);
    shell::MyApp root(binding);
    QQuickView view;
    ASSERT_NO_THROW(root.run(&view));
    auto locale = registry.get<l10n::AppLocaleController>();
    auto &toast = shell::CustomToast::instance();

    const l10n::AppLocalePreference other = locale->preference() == l10n::AppLocalePreference::english
        ? l10n::AppLocalePreference::simplifiedChinese
        : l10n::AppLocalePreference::english;
    struct Step {
        const char *name;
        std::function<void()> act;
        int durationMs;
    };
    const std::vector<Step> steps = {
        {"success after start", [] { shell::CustomToast::success(QStringLiteral("ok")); }, 2500},
        {"plain toast", [] { shell::CustomToast::text(QStringLiteral("plain")); }, 2000},
        {"success after a plain toast", [] { shell::CustomToast::success(QStringLiteral("ok")); }, 2000},
        {"language change", [&] { test::await(locale->setPreference(other)); }, 2500},
        {"failure after the change", [] { shell::CustomToast::fail(QStringLiteral("no")); }, 2500},
        {"plain toast again", [] { shell::CustomToast::text(QStringLiteral("plain")); }, 2000},
        {"back to the first language",
         [&] { test::await(locale->setPreference(l10n::AppLocalePreference::followSystem)); }, 2500},
        {"success after that change", [] { shell::CustomToast::success(QStringLiteral("ok")); }, 2500},
    };
    for (const Step &step : steps) {
        step.act();
        EXPECT_EQ(toast.displayDurationMs(), step.durationMs) << step.name;
    }
}
