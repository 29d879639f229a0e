#include "core/platform_plugins.h"

#include <gtest/gtest.h>

using namespace wendro::core;

TEST(PlatformPlugins, AFailingRegistrationIsSkippedAndTheOthersStillRun)
{
    PlatformPlugins plugins;
    QStringList installed;
    std::vector<PlatformPlugins::Registration> registrations{
        {QStringLiteral("a"), [&](PlatformPlugins &) { installed.append(QStringLiteral("a")); }},
        {QStringLiteral("b"), [](PlatformPlugins &) { throw std::runtime_error("no"); }},
        {QStringLiteral("c"), [&](PlatformPlugins &) { installed.append(QStringLiteral("c")); }},
    };
    EXPECT_EQ(plugins.registerAll(registrations), QStringList{QStringLiteral("b")});
    EXPECT_EQ(installed, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
}

TEST(PlatformPlugins, DefaultsInstallTheUrlLauncher)
{
    PlatformPlugins plugins;
    const auto registrations = PlatformPlugins::defaultRegistrations();
    ASSERT_EQ(registrations.size(), 4u);
    EXPECT_TRUE(plugins.registerAll(registrations).isEmpty());
    EXPECT_NE(plugins.urlLauncher(), nullptr);
    EXPECT_TRUE(plugins.directoriesReady());
    EXPECT_FALSE(plugins.webViewAvailable());
}
