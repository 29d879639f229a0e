// The whole root worked from the keyboard alone: keys that choose, keys that scroll, and the Tab
// order of a page pushed on top of another.
#include "shell_view_fixture.h"
#include "support/keyboard_walk.h"

#include <QAccessible>
#include <QAccessibleInterface>

using namespace wendro;

namespace {

class KeyboardJourney : public ::testing::Test, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }

    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : key == Qt::Key_Tab ? QStringLiteral("\t") : QString();
        QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(&view(), &down);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(&view(), &up);
        test::drainEvents();
    }

    // Presses Tab until the control of that name has the focus; false when it never gets it.
    bool tabTo(const QString &name)
    {
        for (int i = 0; i < 80; ++i) {
            QQuickItem *focused = view().activeFocusItem();
            if (focused && focused->objectName() == name)
                return true;
            press(Qt::Key_Tab);
        }
        return false;
    }

    QString title() { return currentPage()->property("title").toString(); }
};

} // namespace

// Enter and keypad Enter choose a language as a click does; the page switches at once.
TEST_F(KeyboardJourney, EnterChoosesALanguage)
{
    start(QStringLiteral("zh"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/language"));
    settle();
    ASSERT_TRUE(tabTo(QStringLiteral("languageOption:2")));
    press(Qt::Key_Return);
    EXPECT_TRUE(test::spinUntil([&] { return title() == QStringLiteral("Language"); })) << "Enter kept the old language";
    ASSERT_TRUE(tabTo(QStringLiteral("languageOption:1")));
    press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(test::spinUntil([&] { return title() == QStringLiteral("语言"); })) << "keypad Enter kept the old language";
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/language"));
}

// Home, End, Page Up and Page Down scroll the page body in both layouts, from wherever the focus
// is on the page; a field keeps Home and End for its text.
TEST_F(KeyboardJourney, PageKeysScrollTheBody)
{
    for (const QSize size : {QSize(800, 700), QSize(1280, 700)}) {
        SCOPED_TRACE(size.width());
        start(QStringLiteral("en"), size);
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
        settle();
        QQuickItem *scroll = find(QStringLiteral("pageScroll"));
        ASSERT_NE(scroll, nullptr);
        const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
        ASSERT_GT(bottom, 400);
        find(size.width() < 960 ? QStringLiteral("moreButton") : QStringLiteral("sideTile:/home"))->forceActiveFocus(Qt::TabFocusReason);
        auto y = [&] { return scroll->property("contentY").toDouble(); };
        press(Qt::Key_PageDown);
        const double page = y();
        EXPECT_GT(page, scroll->height() / 2);
        EXPECT_LT(page, scroll->height());
        press(Qt::Key_PageDown);
        const double twice = y();
        EXPECT_NEAR(twice, std::min(bottom, 2 * page), 1);
        press(Qt::Key_PageUp);
        EXPECT_NEAR(y(), twice - page, 1);
        press(Qt::Key_End);
        EXPECT_NEAR(y(), bottom, 1);
        press(Qt::Key_Home);
        EXPECT_NEAR(y(), 0, 1);
        press(Qt::Key_PageDown, Qt::ControlModifier);
        EXPECT_NEAR(y(), 0, 1) << "a modified key is left alone";
    }
}

// A control below the fold that takes the focus comes into view: the last link of the privacy
// page, reached with Backtab from the top.
TEST_F(KeyboardJourney, AControlThatTakesTheFocusScrollsIntoView)
{
    start(QStringLiteral("en"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
    settle();
    QQuickItem *link = find(QStringLiteral("privacyOpenPolicy"));
    ASSERT_NE(link, nullptr);
    QQuickItem *scroll = find(QStringLiteral("pageScroll"));
    const auto seen = [&] {
        const QRectF r = link->mapRectToItem(scroll, QRectF(0, 0, link->width(), link->height()));
        return r.top() >= 0 && r.bottom() <= scroll->height();
    };
    ASSERT_FALSE(seen());
    ASSERT_TRUE(tabTo(QStringLiteral("privacyOpenPolicy")));
    EXPECT_TRUE(seen());
    EXPECT_TRUE(link->property("visualFocus").toBool());
}

// A page pushed on another starts its body with Back, where it is drawn (top left), and the rest
// of the walk holds too.
TEST_F(KeyboardJourney, APushedPageReachesBackFirst)
{
    start(QStringLiteral("en"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
    settle();
    click(find(QStringLiteral("action"), find(QStringLiteral("privacyControl:/device-groups"))));
    ASSERT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/device-groups"));
    ASSERT_TRUE(test::spinUntil([&] { return find(QStringLiteral("create-device-group")) && find(QStringLiteral("create-device-group"))->isVisible(); }));
    const test::KeyboardWalk walk = test::walkWithKeyboard(view());
    EXPECT_TRUE(walk.faults.isEmpty()) << walk.faults.join(QLatin1Char('\n')).toStdString();
    const auto at = [&](const QString &name) {
        for (int i = 0; i < walk.stops.size(); ++i) {
            if (walk.stops[i]->objectName() == name)
                return i;
        }
        return -1;
    };
    ASSERT_GE(at(QStringLiteral("backButtonWide")), 0);
    EXPECT_LT(at(QStringLiteral("backButtonWide")), at(QStringLiteral("create-device-group")));
    EXPECT_GT(at(QStringLiteral("backButtonWide")), at(QStringLiteral("sideTile:/language")));

    // Enter on Back goes back.
    ASSERT_TRUE(tabTo(QStringLiteral("backButtonWide")));
    press(Qt::Key_Return);
    settle();
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/permissions"));
}

// Enter on a navigation entry opens its page and puts the focus into it, in both layouts and
// from the More menu: on the page's first control, with its ring, when it shows without
// scrolling, else on the page's heading, which Tab goes on from into the page. The next Tab goes
// on inside the page, not through the navigation again, and the page stays at its top.
TEST_F(KeyboardJourney, EnterOnANavigationEntryMovesTheFocusIntoTheNewPage)
{
    struct Entry {
        QSize size;
        QStringList keys; // the entries to Tab to and press, in order
        QString route;
        QString first;    // the control that takes the focus; empty: the heading does
    };
    const Entry entries[] = {
        {{1280, 800}, {QStringLiteral("sideTile:/peer-transfer")}, QStringLiteral("/peer-transfer"), QStringLiteral("pick-single-file")},
        {{1280, 800}, {QStringLiteral("sideTile:/history")}, QStringLiteral("/history"), QStringLiteral("history-filter-all")},
        {{1280, 800}, {QStringLiteral("sideTile:/permissions")}, QStringLiteral("/permissions"), QString()},
        {{800, 700}, {QStringLiteral("bottomItem:/lan-share")}, QStringLiteral("/lan-share"), QStringLiteral("lan-share-select-file")},
        {{800, 700}, {QStringLiteral("moreButton"), QStringLiteral("moreMenu:language")}, QStringLiteral("/language"), QStringLiteral("languageOption:0")},
    };
    for (const Entry &entry : entries) {
        SCOPED_TRACE(entry.route.toStdString() + " at " + std::to_string(entry.size.width()));
        start(QStringLiteral("en"), entry.size);
        for (const QString &name : entry.keys) {
            ASSERT_TRUE(tabTo(name)) << name.toStdString();
            press(Qt::Key_Return);
        }
        settle();
        ASSERT_EQ(shell::AppNavigator::instance().currentRoute(), entry.route);
        QQuickItem *body = find(QStringLiteral("pageBody"));
        ASSERT_NE(body, nullptr);
        QQuickItem *focused = view().activeFocusItem();
        ASSERT_NE(focused, nullptr);
        ASSERT_TRUE(body->isAncestorOf(focused)) << "the focus is on " << focused->objectName().toStdString()
                                                 << ", outside the new page's body";
        EXPECT_TRUE(focused->isVisible());
        if (!entry.first.isEmpty()) {
            EXPECT_EQ(focused->objectName(), entry.first);
            EXPECT_TRUE(focused->property("visualFocus").toBool()) << "no ring on " << focused->objectName().toStdString();
        } else {
            QAccessibleInterface *heading = QAccessible::queryAccessibleInterface(focused);
            ASSERT_NE(heading, nullptr);
            EXPECT_EQ(heading->role(), QAccessible::Heading) << focused->metaObject()->className();
            EXPECT_EQ(heading->text(QAccessible::Name), title());
        }
        QQuickItem *scroll = find(QStringLiteral("pageScroll"));
        if (scroll && scroll->isVisible())
            EXPECT_EQ(scroll->property("contentY").toDouble(), 0) << "the page opened scrolled";
        // Tab goes on inside the page; Backtab from where it started leaves it.
        press(Qt::Key_Tab);
        QQuickItem *next = view().activeFocusItem();
        EXPECT_TRUE(next && body->isAncestorOf(next) && next->property("visualFocus").toBool())
            << "Tab went to " << (next ? next->objectName().toStdString() : std::string("nothing"));
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        if (!entry.first.isEmpty()) {
            press(Qt::Key_Backtab, Qt::ShiftModifier);
            QQuickItem *before = view().activeFocusItem();
            EXPECT_TRUE(before && !body->isAncestorOf(before)) << "the focus did not start at the body's first control";
        }
    }
}
