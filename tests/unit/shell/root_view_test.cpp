#include "core/preferences_store.h"
#include "root/app_binding.h"
#include "root/my_app.h"

#include "support/async_test.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;

TEST(RootView, TheRootComesUpOffscreenAndShowsTheHomePage)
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
