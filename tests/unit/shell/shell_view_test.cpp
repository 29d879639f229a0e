#include "shell_view_fixture.h"

#include "core/platform_plugins.h"
#include "shell/custom_toast.h"

#include <QQmlComponent>
#include <QQmlEngine>

using namespace wendro;

namespace {

class ShellView : public ::testing::Test, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};

} // namespace

TEST_F(ShellView, StartsAtHomeWithTheTitleInTheStoredLanguage)
{
    start(QStringLiteral("zh"), {1280, 800});
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/home"));
    ASSERT_NE(currentPage(), nullptr);
    EXPECT_EQ(currentPage()->property("currentRoute").toString(), QStringLiteral("/home"));
    EXPECT_EQ(view().title(), QStringLiteral("渡格"));
}

