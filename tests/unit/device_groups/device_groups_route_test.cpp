// The device groups route in the whole application root: the More menu reaches the page, the
// page gets its controller from the binding, and leaving the route releases the controller.
#include "unit/shell/shell_view_fixture.h"

#include "modules/device_groups/controllers/device_groups_controller.h"

#include <QPointer>

using namespace wendro;

namespace {

class DeviceGroupsRoute : public ::testing::Test, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};

} // namespace

TEST_F(DeviceGroupsRoute, TheMoreMenuOpensThePageWithItsControllerWhichLeavesWithTheRoute)
{
    start(QStringLiteral("en"), {800, 900});
    click(find(QStringLiteral("moreButton")));
    // The menu lies in the window's overlay, outside the page.
    click(find(QStringLiteral("moreMenu:device-groups"), view().contentItem()));
    ASSERT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/device-groups"));

    auto *controller = qvariant_cast<device_groups::DeviceGroupsController *>(currentPage()->property("controller"));
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->isLoading(); }, 10000));
    EXPECT_EQ(controller->selectedGroupId(), QStringLiteral("default"));
    EXPECT_EQ(currentPage()->property("title").toString(), QStringLiteral("Device Groups"));
    EXPECT_NE(find(QStringLiteral("create-device-group")), nullptr);

    QPointer<device_groups::DeviceGroupsController> watched(controller);
    QPointer<QQuickItem> page(currentPage());
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/home"));
    settle();
    EXPECT_TRUE(controller->isClosed());
    // Deleted on a later turn of the event loop, once the page has gone.
    ASSERT_TRUE(test::spinUntil([&] {
        if (page)
            QCoreApplication::sendPostedEvents(page, QEvent::DeferredDelete);
        else
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watched.isNull();
    }));
    EXPECT_TRUE(page.isNull());
    EXPECT_FALSE(core::ServiceRegistry::global().isRegistered<device_groups::DeviceGroupsController>());
}
