// Texts that report a changing state or a failure reach assistive technology: an accessible role
// and a name that follows the text, with a change event each time it changes.
#include "shell_view_fixture.h"

#include "shell/custom_toast.h"
#include "support/announcement_listener.h"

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

    // Waits until the toast showing has fully appeared.
    bool toastShown()
    {
        auto *box = rootItem()->findChild<QQuickItem *>(QStringLiteral("toastBox"));
        return box && test::spinUntil([&] { return box->opacity() >= 1.0; }, 3000);
    }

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
    auto *box = rootItem()->findChild<QQuickItem *>(QStringLiteral("toastBox"));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Cannot reach the device"));

    QObject *attached = accessibleOf(box);
    ASSERT_NE(attached, nullptr);
    QSignalSpy named(attached, SIGNAL(nameChanged()));
    shell::CustomToast::success(QStringLiteral("Added 2 devices"));
    test::drainEvents();
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Added 2 devices"));
    // A success is as much news as a failure: every kind is an alert.
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_GE(named.count(), 1);
}

TEST_F(LiveRegions, EveryToastIsAnnouncedOnceAsAnAlertReplacementsIncluded)
{
    start(QStringLiteral("en"), {800, 900});
    test::AnnouncementListener listener;
    ASSERT_TRUE(listener.listening());
    auto heard = [&] { return listener.alerts(); };

    // Each kind of toast, each heard once, by its message.
    shell::CustomToast::text(QStringLiteral("Copied to the clipboard"));
    ASSERT_TRUE(toastShown());
    EXPECT_EQ(heard(), QStringList{QStringLiteral("Copied to the clipboard")});
    shell::CustomToast::success(QStringLiteral("Sent to 1 device"));
    ASSERT_TRUE(toastShown());
    EXPECT_EQ(heard(), QStringList{QStringLiteral("Sent to 1 device")});
    shell::CustomToast::fail(QStringLiteral("Cannot reach the device"));
    ASSERT_TRUE(toastShown());
    EXPECT_EQ(heard(), QStringList{QStringLiteral("Cannot reach the device")});

    // The same message again, while the first still shows: a new toast, heard again.
    shell::CustomToast::success(QStringLiteral("Sent to 1 device"));
    ASSERT_TRUE(toastShown());
    shell::CustomToast::success(QStringLiteral("Sent to 1 device"));
    ASSERT_TRUE(toastShown());
    EXPECT_EQ(heard(), (QStringList{QStringLiteral("Sent to 1 device"), QStringLiteral("Sent to 1 device")}));

    // A toast replaced before it appeared is never heard; the one that replaced it is, once.
    shell::CustomToast::text(QStringLiteral("first"));
    shell::CustomToast::fail(QStringLiteral("second"));
    ASSERT_TRUE(toastShown());
    EXPECT_EQ(heard(), QStringList{QStringLiteral("second")});

    // Nothing more while it shows and when it goes away.
    auto *box = rootItem()->findChild<QQuickItem *>(QStringLiteral("toastBox"));
    ASSERT_TRUE(test::spinUntil([&] { return !box->isVisible(); }, 5000));
    EXPECT_EQ(heard(), QStringList{});

    // The alert is the one node that is read: the message's own text is not a second one.
    shell::CustomToast::success(QStringLiteral("Added 2 devices"));
    ASSERT_TRUE(toastShown());
    QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(alert->text(QAccessible::Name), QStringLiteral("Added 2 devices"));
    EXPECT_EQ(alert->childCount(), 0);
}
