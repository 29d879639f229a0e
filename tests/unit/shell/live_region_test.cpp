// Texts that report a changing state or a failure reach assistive technology: an accessible role
// and a name that follows the text, with a change event each time it changes.
#include "shell_view_fixture.h"

#include "shell/custom_toast.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QSignalSpy>

using namespace wendro;

namespace {

// The accessibility side of an item: Qt Quick's attached object, which announces every change of
// the name (to the platform's bridge, when one is active).
QObject *accessibleOf(QQuickItem *item)
{
    for (QObject *child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    }
    return nullptr;
}

class LiveRegions : public ::testing::Test, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }

    // The shown text item below the toast box.
    QQuickItem *toastText()
    {
        auto *box = rootItem()->findChild<QQuickItem *>(QStringLiteral("toastBox"));
        if (!box)
            return nullptr;
        QList<QQuickItem *> items = box->findChildren<QQuickItem *>();
        for (QQuickItem *item : items) {
            if (item->inherits("QQuickText") && item->property("text").toString() == shell::CustomToast::instance().message())
                return item;
        }
        return nullptr;
    }
};

} // namespace

TEST_F(LiveRegions, AToastIsAnnouncedByItsMessageAndEachNewOneAgain)
{
    start(QStringLiteral("en"), {800, 900});
    shell::CustomToast::fail(QStringLiteral("Cannot reach the device"));
    test::drainEvents();
    QQuickItem *text = toastText();
    ASSERT_NE(text, nullptr);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Cannot reach the device"));

    QObject *attached = accessibleOf(text);
    ASSERT_NE(attached, nullptr);
    QSignalSpy named(attached, SIGNAL(nameChanged()));
    shell::CustomToast::success(QStringLiteral("Added 2 devices"));
    test::drainEvents();
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Added 2 devices"));
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_GE(named.count(), 1);
}
