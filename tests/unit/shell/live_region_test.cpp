// Texts that report a changing state or a failure reach assistive technology: an accessible role
// and a name that follows the text, with a change event each time it changes.
#include "shell_view_fixture.h"

#include "shell/custom_toast.h"

#include <QAccessible>
#include <QAccessibleInterface>

using namespace wendro;

namespace {

// Records every accessibility event while it lives.
class AccessibleEvents {
public:
    AccessibleEvents()
    {
        QAccessible::setActive(true);
        s_events.clear();
        s_previous = QAccessible::installUpdateHandler(&AccessibleEvents::handle);
    }
    ~AccessibleEvents() { QAccessible::installUpdateHandler(s_previous); }

    static int namesChanged(QObject *object)
    {
        int count = 0;
        for (const auto &[source, type] : s_events)
            count += source == object && type == QAccessible::NameChanged;
        return count;
    }

private:
    static void handle(QAccessibleEvent *event)
    {
        s_events.append({event->object(), event->type()});
    }
    static inline QList<std::pair<QObject *, QAccessible::Event>> s_events;
    static inline QAccessible::UpdateHandler s_previous = nullptr;
};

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
    AccessibleEvents events;
    start(QStringLiteral("en"), {800, 900});
    shell::CustomToast::fail(QStringLiteral("Cannot reach the device"));
    test::drainEvents();
    QQuickItem *text = toastText();
    ASSERT_NE(text, nullptr);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Cannot reach the device"));
    const int before = AccessibleEvents::namesChanged(text);
    EXPECT_GE(before, 1);

    shell::CustomToast::success(QStringLiteral("Added 2 devices"));
    test::drainEvents();
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Added 2 devices"));
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_GT(AccessibleEvents::namesChanged(text), before);
}
