// The device groups page and its dialogs in an offscreen window, over the real repository on a
// temporary file and nearby lists delivered by hand: flows, layouts, both languages, and
// pictures for people to look at.
#include "device_groups_test_support.h"
#include "support/keyboard_walk.h"

#include "modules/device_groups/controllers/device_groups_controller.h"
#include "shell/custom_toast.h"
#include "support/page_check.h"
#include "support/qml_page_fixture.h"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <utility>

using namespace wendro;
using namespace wendro::device_groups;
using peer_transfer::PeerPlatform;
using wendro::test::await;
using wendro::test::deviceIdOf;
using wendro::test::nearbyPeer;

namespace {

// fill() stores Desk, Phone and Laptop. Tablet is left out, so it can reach the page through
// presence alone.
const QString kDesk = deviceIdOf('a');
const QString kPhone = deviceIdOf('b');
const QString kLaptop = deviceIdOf('c');
const QString kTablet = deviceIdOf('d');

class PageTest : public test::DeviceGroupFileFixture, public test::QmlPageFixture {
protected:
    std::shared_ptr<SqliteDeviceGroupRepository> file;
    // What the controller is given. Its gates freeze the page in the middle of a load or a change,
    // so that the state between can be looked at.
    std::shared_ptr<test::GatedRepository> repository;
    std::shared_ptr<test::HandFedPresence> presence = std::make_shared<test::HandFedPresence>();
    // The page holds a plain pointer to it, so the controller has to outlive the view.
    std::unique_ptr<DeviceGroupsController> controller;
    std::unique_ptr<QQuickView> view;

    // Opens the store but builds neither controller nor page; tests fill the store or close a gate
    // first and then call show().
    void SetUp() override
    {
        file = open();
        repository = std::make_shared<test::GatedRepository>(file);
    }
    void TearDown() override
    {
        // The page goes first, so its bindings cannot read a controller that is already closed or
        // deleted.
        view.reset();
        if (controller)
            await(controller->onClose());
        controller.reset();
        test::drainEvents();
        await(file->dispose());
        // Checked after the page is gone, so warnings raised while it was torn down count too.
        expectNoQmlWarnings(QStringLiteral("the page shown"));
    }

    static void useLanguage(const char *language)
    {
        // "zh" selects Simplified Chinese and any other text English. The change is awaited, so
        // what is built afterwards starts in that language.
        await(l10n::AppLocaleController::instance()->setPreference(
            QByteArray(language) == "zh" ? l10n::AppLocalePreference::simplifiedChinese : l10n::AppLocalePreference::english));
    }

    // The page in a window of this size; `settled` waits for the first load.
    void show(const char *language, QSize size, bool settled = true)
    {
        // Before the controller and the page exist, so that their first texts are already in the
        // right language.
        useLanguage(language);
        controller = std::make_unique<DeviceGroupsController>(repository, presence);
        controller->onStart();
        view = std::make_unique<QQuickView>();
        // Lets the engine find QML modules that are compiled into the program's resources.
        view->engine()->addImportPath(QStringLiteral("qrc:/"));
        // The page follows the window's size, which is what makes the width in the tables decide
        // the layout.
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(size);
        QQmlComponent component(view->engine(), QUrl(QStringLiteral("qrc:/Wendro/DeviceGroups/views/DeviceGroupsView.qml")));
        // Hands over the controller while the page is being created, so its bindings find it on
        // their first run instead of reading null.
        QObject *page = component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue<QObject *>(controller.get())}});
        ASSERT_NE(page, nullptr) << component.errorString().toStdString();
        view->setContent(component.url(), &component, page);
        view->show();
        view->requestActivate();
        // Key presses go to the item with focus, which needs an active window; typing and Escape
        // would otherwise be lost.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        if (settled)
            settle();
    }
    // Must not be called while a gate holds a load: the awaited reload queues behind it. Pass
    // settled = false to show() in that case.
    void settle()
    {
        test::drainEvents();
        await(controller->reload());
        test::drainEvents(10);
        // The layouts place their items in the window's next polish pass, which comes with a
        // frame, not with the events above: read nothing of the page before it ran.
        EXPECT_TRUE(QQuickTest::qWaitForPolish(view.get()));
    }

    // Several items can carry the same object name, for instance a hidden one beside the one on
    // screen. The first visible match wins; otherwise the first hidden one is returned, so null
    // means that no such item exists.
    QQuickItem *find(const QString &name)
    {
        QList<QQuickItem *> matches;
        collect(view->contentItem(), name, matches);
        for (auto *item : matches) {
            if (item->isVisible())
                return item;
        }
        return matches.isEmpty() ? nullptr : matches.first();
    }
    // False for an item that is hidden as well as for one that does not exist.
    bool shown(const QString &name)
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    // A missing item gives an empty text, so a comparison with an expected text fails cleanly
    // instead of crashing the run.
    static QString text(QQuickItem *item) { return item ? item->property("text").toString() : QString(); }

    void ensureVisible(QQuickItem *item)
    {
        auto *scroll = find(QStringLiteral("pageScroll"));
        // Items outside the scrolling page, such as those in dialogs and menus, are left where
        // they are.
        if (!scroll || !scroll->isAncestorOf(item))
            return;
        const QPointF inScroll = item->mapToItem(scroll, QPointF(0, 0));
        const double contentY = scroll->property("contentY").toDouble();
        const double maxY = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height());
        // Scrolls only for an item that is cut off, aiming 40 pixels above it. With a view 600
        // high, content 1000 high and an item at 700, the target 0 + 700 - 40 = 660 is clamped to
        // 1000 - 600 = 400, which leaves the item at 300.
        if (inScroll.y() < 0 || inScroll.y() + item->height() > scroll->height()) {
            scroll->setProperty("contentY", std::clamp(contentY + inScroll.y() - 40, 0.0, maxY));
            test::drainEvents();
        }
    }
    // Sends a real mouse press to the window at the item's centre, so an item that is covered or
    // disabled does not react, just as for a person. Scrolling, opening and layout have to end
    // first, or the press would land beside it.
    void click(const QString &name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        ASSERT_TRUE(item->isVisible()) << name.toStdString();
        ensureVisible(item);
        // Menus and dialogs fade and grow in; they are clicked where they end up.
        auto *scroll = find(QStringLiteral("pageScroll"));
        // Items in the page itself skip this wait; it is meant for popups, which lie outside the
        // scroll area.
        if (scroll && !scroll->isAncestorOf(item))
            QTest::qWait(260);
        // A control still moving (a panel coming in, a list being laid out) is clicked once it
        // stays put.
        auto centreOf = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
        QPointF last = centreOf();
        EXPECT_TRUE(test::spinUntil([&] {
            QTest::qWait(20);
            const QPointF now = centreOf();
            // exchange() stores the new position and returns the previous one, so the loop ends
            // when two readings about 20 ms apart agree.
            return std::exchange(last, now) == now;
        }, 2000)) << "the awaited state never came";
        const QPointF centre = centreOf();
        QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        test::drainEvents(10);
    }
    // Taps a group's tile and waits for its members.
    void selectTile(const QString &groupId)
    {
        // The press starts a selection whose member load runs on its own, hence the settling after
        // it.
        click(QStringLiteral("device-group-") + groupId);
        settle();
    }
    // Sends one key per character to whatever has focus. Characters outside Latin-1 turn into 0
    // here, so Chinese text cannot be typed this way.
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(view.get(), c.toLatin1());
        test::drainEvents();
    }
    void clearField()
    {
        QQuickItem *field = find(QStringLiteral("device-group-name-field"));
        ASSERT_NE(field, nullptr);
        // Selecting and deleting goes through the field's own editing, as a person's would, so its
        // edit handling runs too. The field needs the focus for the key press.
        QMetaObject::invokeMethod(field, "selectAll");
        QTest::keyClick(view.get(), Qt::Key_Backspace);
        test::drainEvents();
    }
    // Waits until no change runs and every load queued has ended.
    void waitForChange()
    {
        // A click gives no task to await, so the end of the change is seen from the flag. The flag
        // drops before the change's reload is done; settle() covers that.
        ASSERT_TRUE(test::spinUntil([&] { return !controller->isMutating(); }));
        settle();
    }
    // Looks at stored names. The default group's stored name is not the one the page shows, so
    // tests reach that group by its id "default".
    QString groupIdNamed(const QString &name) const
    {
        for (const DeviceGroup &group : controller->groups()) {
            if (group.name == name)
                return group.id;
        }
        return {};
    }

    // Groups, members and devices of every kind, with an 80-character name and one with markup.
    void fill()
    {
        // Laptop gets no group below, which makes it the one device offered as history when Office
        // is selected.
        await(file->upsertNearbyDevices({nearbyPeer(kDesk, QStringLiteral("Desk"), PeerPlatform::windows),
                                         nearbyPeer(kPhone, QStringLiteral("Phone"), PeerPlatform::ios),
                                         nearbyPeer(kLaptop, QStringLiteral("Old laptop"), PeerPlatform::macos)}));
        const DeviceGroup office = await(file->createGroup(QStringLiteral("Office")));
        // 80 characters is the longest name the dialog accepts, and W is a wide letter, so this
        // name has to be cut on screen.
        await(file->createGroup(QString(80, QLatin1Char('W'))));
        // Would be drawn as a bold x by a text item that interprets markup.
        await(file->createGroup(QStringLiteral("<b>x</b>")));
        // Desk is in two groups and Phone in Office alone, so removing a member or deleting a
        // group can be told apart from losing the device.
        await(file->addMembers(office.id, {kDesk, kPhone}));
        await(file->addMembers(QStringLiteral("default"), {kDesk}));
    }
    // Makes one stored member and one unknown device online, with Desk under a name that differs
    // from the stored one. Call it after show(): the later steps read the controller's answer to
    // it.
    void online()
    {
        peer_transfer::NearbyPeer tablet = nearbyPeer(kTablet, QStringLiteral("Tablet"), PeerPlatform::android);
        // Shows the trust text for a known device, next to Desk's default status.
        tablet.trustStatus = peer_transfer::PeerTrustStatus::known;
        presence->deliver({nearbyPeer(kDesk, QStringLiteral("Desk (renamed)"), PeerPlatform::windows), tablet});
        test::drainEvents();
    }

    static QString screenshotDir()
    {
        // The environment variable redirects the pictures; without it they go to a folder under
        // the current directory, created if needed.
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        return dir;
    }
    void screenshot(const QString &name)
    {
        test::drainEvents(10);
        const QImage image = view->grabWindow();
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(screenshotDir() + QStringLiteral("/device-groups-") + name + QStringLiteral(".png")));
        // A picture is also a check: the same state has to pass the layout and the keyboard
        // checks, so a call to screenshot() can fail a test.
        test::expectSoundPage(*view, name);
        test::expectKeyboardWalk(*view, name);
    }

private:
    // Walks the item tree depth first and adds matches in the order met, a parent before its
    // children. The search goes on below a match, because items of that name can be nested.
    static void collect(QQuickItem *scope, const QString &name, QList<QQuickItem *> &matches)
    {
        if (!scope)
            return;
        for (auto *child : scope->childItems()) {
            if (child->objectName() == name)
                matches.append(child);
            collect(child, name, matches);
        }
    }
};

struct BuildCase {
    const char *language;
    // 1280 and 700 lie on either side of the 780 pixels at which the two panels stand side by
    // side.
    int width;
    const char *title;
    // The name shown for the default group is translated by the page, so it differs per language
    // while the stored one stays the same.
    const char *defaultName;
};
class PageBuild : public PageTest, public ::testing::WithParamInterface<BuildCase> {};

// No group or device is stored, so this is what a person sees on the very first visit.
TEST_P(PageBuild, ShowsTheDefaultGroupWithItsEmptyMembersWithoutWarnings)
{
    const BuildCase &c = GetParam();
    show(c.language, {c.width, 900});
    EXPECT_EQ(view->rootObject()->property("title").toString(), QString::fromUtf8(c.title));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-default"))), QString::fromUtf8(c.defaultName));
    // The tile and the header name the group separately; both have to use the translated name.
    EXPECT_EQ(text(find(QStringLiteral("selected-device-group-name"))), QString::fromUtf8(c.defaultName));
    EXPECT_TRUE(shown(QStringLiteral("device-group-members-empty")));
    EXPECT_TRUE(shown(QStringLiteral("add-devices-empty")));
    EXPECT_TRUE(shown(QStringLiteral("create-device-group")));
    EXPECT_TRUE(shown(QStringLiteral("add-device-to-group")));
    EXPECT_FALSE(shown(QStringLiteral("device-groups-loading")));
    expectNoQmlWarnings(QStringLiteral("the page built"));
}
INSTANTIATE_TEST_SUITE_P(Table, PageBuild,
                         ::testing::Values(BuildCase{"en", 1280, "Device Groups", "Default Group"},
                                           BuildCase{"zh", 1280, "设备组", "默认组"},
                                           BuildCase{"en", 700, "Device Groups", "Default Group"},
                                           BuildCase{"zh", 700, "设备组", "默认组"}));

TEST_F(PageTest, TheFirstVisitShowsTheLoadingStateUntilTheFirstLoadEnds)
{
    // Closed before the page is built, so that the very first load is the one that is held.
    repository->groupsGate = channel::OneShotEvent();
    // Without settling, because a reload awaited now would wait behind the held load and not come
    // back.
    show("en", {1280, 800}, false);
    test::drainEvents();
    EXPECT_TRUE(shown(QStringLiteral("device-groups-loading")));
    // The page's actions stay away until there is a group for them to act on.
    EXPECT_FALSE(shown(QStringLiteral("create-device-group")));
    repository->groupsGate->set({});
    // The held load has been released; taking the gate away leaves the loads after it unhindered.
    repository->groupsGate.reset();
    settle();
    EXPECT_FALSE(shown(QStringLiteral("device-groups-loading")));
    EXPECT_TRUE(shown(QStringLiteral("add-devices-empty")));

    // A later load keeps the groups on screen.
    repository->groupsGate = channel::OneShotEvent();
    controller->requestReload();
    test::drainEvents();
    EXPECT_TRUE(controller->isLoading());
    // The loading state is for a page with nothing to show. A reload that replaced the groups by
    // it would make the page flicker on every change.
    EXPECT_FALSE(shown(QStringLiteral("device-groups-loading")));
    EXPECT_TRUE(shown(QStringLiteral("device-group-default")));
    // Lets the held load finish before TearDown closes the controller and disposes the store.
    repository->groupsGate->set({});
}

TEST_F(PageTest, ALoadFailureWithNothingShownOffersRetry)
{
    QFile blocker(dir.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Kept apart from `file`, which stays the working store that TearDown disposes.
    auto failing = open(dir.path() + QStringLiteral("/blocked/databases/device_groups.sqlite3"));
    repository = std::make_shared<test::GatedRepository>(failing);
    show("en", {1280, 800});
    EXPECT_TRUE(shown(QStringLiteral("device-groups-error")));
    EXPECT_EQ(text(find(QStringLiteral("device-groups-error-message"))), QStringLiteral("Cannot load device groups. Try again."));
    const int attempts = repository->initializations;
    click(QStringLiteral("device-groups-retry"));
    settle();
    EXPECT_GT(repository->initializations, attempts);
    // The blocking file is still there, so the new attempt fails as well and the error has to stay
    // on screen.
    EXPECT_TRUE(shown(QStringLiteral("device-groups-error")));
}

// The page's own breakpoints. The panels stand side by side by the window's width; the heading
// and the header follow their own widths: narrow windows give a body of width - 32, wide ones
// width - 312.
struct BreakpointCase {
    // The whole window's width. The two inner limits are lower or higher in body width, as worked
    // out at the table.
    int windowWidth;
    const char *item;
    // The page exposes its layout decision as a boolean, so the test reads that instead of
    // comparing positions.
    const char *property;
    bool expected;
};
class PageBreakpoint : public PageTest, public ::testing::WithParamInterface<BreakpointCase> {};
TEST_P(PageBreakpoint, SwitchesAtItsWidth)
{
    show("en", {GetParam().windowWidth, 900});
    QQuickItem *item = find(QString::fromLatin1(GetParam().item));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property(GetParam().property).toBool(), GetParam().expected);
}
// The rows come in pairs of neighbouring widths, the last before the switch and the first after
// it. For the heading, 592 - 32 gives a body of 560, which is enough, while 591 gives 559. For the
// header, 642 gives a body of 610, from which the card's padding is still taken.
INSTANTIATE_TEST_SUITE_P(Table, PageBreakpoint,
                         ::testing::Values(BreakpointCase{779, "deviceGroupsPanels", "sideBySide", false},
                                           BreakpointCase{780, "deviceGroupsPanels", "sideBySide", true},
                                           BreakpointCase{591, "device-groups-heading", "inRow", false},
                                           BreakpointCase{592, "device-groups-heading", "inRow", true},
                                           // Stacked: the header is the body less the card's padding.
                                           BreakpointCase{641, "device-group-header", "inRow", false},
                                           BreakpointCase{642, "device-group-header", "inRow", true}));

TEST_F(PageTest, TheDefaultGroupOffersNoDeleteAndKeepsItsShownNameAfterARename)
{
    fill();
    show("en", {1280, 900});
    // Selecting by id works whatever the group is called in the current language.
    selectTile(QStringLiteral("default"));
    ASSERT_EQ(controller->selectedGroupId(), QStringLiteral("default"));
    // The delete button of the header and the entry in the tile's menu are separate, and neither
    // may be offered here.
    EXPECT_FALSE(shown(QStringLiteral("delete-device-group")));
    click(QStringLiteral("device-group-actions-default"));
    EXPECT_TRUE(shown(QStringLiteral("device-group-rename-default")));
    EXPECT_FALSE(shown(QStringLiteral("device-group-delete-default")));
    // Closes the menu; left open, it would take the next click for itself.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    test::drainEvents();

    // Its rename dialog opens with the stored name, whatever the language.
    click(QStringLiteral("rename-device-group"));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-field"))), QStringLiteral("默认组"));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-title"))), QStringLiteral("Rename Device Group"));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-confirm"))), QStringLiteral("Save"));
    clearField();
    type(QStringLiteral("Home base"));
    click(QStringLiteral("device-group-name-confirm"));
    waitForChange();
    // The rename does reach the store and the controller. What the page shows for this group does
    // not depend on it, as the next two checks state.
    EXPECT_EQ(controller->selectedGroupName(), QStringLiteral("Home base"));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-default"))), QStringLiteral("Default Group"));
    EXPECT_EQ(text(find(QStringLiteral("selected-device-group-name"))), QStringLiteral("Default Group"));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Device group renamed"));

    // Another group has both actions.
    const QString office = groupIdNamed(QStringLiteral("Office"));
    // The entry missing above has to be present here, which shows that the test looked under the
    // right name.
    click(QStringLiteral("device-group-actions-") + office);
    EXPECT_TRUE(shown(QStringLiteral("device-group-delete-") + office));
    QTest::keyClick(view.get(), Qt::Key_Escape);
}

TEST_F(PageTest, TheNameDialogChecksTheNameAndGivesItBackTrimmed)
{
    show("en", {1280, 800});
    click(QStringLiteral("create-device-group"));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-title"))), QStringLiteral("New Device Group"));
    // The create dialog starts empty, unlike the rename dialog, which starts with the stored name.
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-field"))), QString());
    click(QStringLiteral("device-group-name-confirm"));
    EXPECT_TRUE(shown(QStringLiteral("device-group-name-problem")));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-problem"))), QStringLiteral("Enter a device group name"));
    // The dialog stays open on a bad name, so the person can correct it in place.
    EXPECT_TRUE(shown(QStringLiteral("device-group-name-field")));
    // Gives the focus back to the field, which the click on the confirm button may have taken.
    click(QStringLiteral("device-group-name-field"));
    type(QStringLiteral("a"));
    EXPECT_FALSE(shown(QStringLiteral("device-group-name-problem"))) << "an edit clears the problem";

    // At most 80 characters can be typed.
    clearField();
    // 85 key presses against a limit of 80: the last five have to be refused by the field.
    type(QString(85, QLatin1Char('x')));
    EXPECT_EQ(text(find(QStringLiteral("device-group-name-field"))).size(), 80);

    clearField();
    type(QStringLiteral("  Lab  "));
    // Return does the same as the confirm button.
    QTest::keyClick(view.get(), Qt::Key_Return);
    waitForChange();
    EXPECT_FALSE(shown(QStringLiteral("device-group-name-field")));
    // Typed with two spaces on each side; the controller ends up with the bare name, and the new
    // group is selected.
    EXPECT_EQ(controller->selectedGroupName(), QStringLiteral("Lab"));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Device group created"));

    // Cancel and Escape give nothing back.
    const int groups = static_cast<int>(controller->groups().size());
    click(QStringLiteral("create-device-group"));
    type(QStringLiteral("Nothing"));
    click(QStringLiteral("device-group-name-cancel"));
    // The list has a second button for the same dialog; the Escape case goes through that one.
    click(QStringLiteral("device-group-list-create"));
    type(QStringLiteral("Nothing"));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    test::drainEvents();
    // Gives a creation started by mistake the time to show up in the list before it is counted.
    settle();
    EXPECT_EQ(controller->groups().size(), groups);
}

TEST_F(PageTest, DeletingAGroupNeedsItsConfirmation)
{
    fill();
    show("zh", {1280, 900});
    const QString office = groupIdNamed(QStringLiteral("Office"));
    selectTile(office);
    click(QStringLiteral("delete-device-group"));
    // The dialog opens with an animation, so its text is awaited rather than read at once.
    ASSERT_TRUE(test::spinUntil([&] { return shown(QStringLiteral("delete-device-group-text")); }));
    EXPECT_EQ(text(find(QStringLiteral("delete-device-group-text"))),
              QStringLiteral("只删除“Office”分组，设备、历史记录和信任状态都会保留。"));
    // Cancelling has to leave the group where it was, which the lookup after it confirms.
    click(QStringLiteral("delete-device-group-cancel"));
    settle();
    EXPECT_FALSE(groupIdNamed(QStringLiteral("Office")).isEmpty());

    // From the tile's menu of a group that is not selected: it is selected, then deleted.
    selectTile(QStringLiteral("default"));
    // Office is not selected now. The controller can delete only its selected group, so the page
    // has to select Office first; otherwise the request would hit the default group and be
    // refused.
    click(QStringLiteral("device-group-actions-") + office);
    click(QStringLiteral("device-group-delete-") + office);
    click(QStringLiteral("delete-device-group-confirm"));
    waitForChange();
    EXPECT_TRUE(groupIdNamed(QStringLiteral("Office")).isEmpty());
    // The deleted group was selected for the deletion, so the selection falls back to the default
    // group.
    EXPECT_EQ(controller->selectedGroupId(), QStringLiteral("default"));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("设备组已删除"));
}

TEST_F(PageTest, AnOnlineMemberShowsItsNewNameWhileTheRemovalQuotesTheStoredOne)
{
    fill();
    show("en", {1280, 900});
    // After the first load, so the member rows already exist or are loaded again when the names
    // change.
    online();
    const QString office = groupIdNamed(QStringLiteral("Office"));
    selectTile(office);
    QQuickItem *desk = find(QStringLiteral("device-group-member-") + kDesk);
    ASSERT_NE(desk, nullptr);
    // Office holds Desk and Phone, and Desk alone is online. Tablet is online as well but not a
    // member, so it is not counted.
    EXPECT_EQ(text(find(QStringLiteral("selected-device-group-count"))), QStringLiteral("1 online · 2 devices total"));
    EXPECT_EQ(controller->membersModel()->rows().first().value(QStringLiteral("shownName")).toString(),
              QStringLiteral("Desk (renamed)"));

    click(QStringLiteral("remove-member-") + kDesk);
    // The question quotes the name in the person's own records, Desk, and not the one the device
    // reports at the moment.
    EXPECT_EQ(text(find(QStringLiteral("remove-member-text"))),
              QStringLiteral("Remove “Desk” from “Office”? Device history and trust status will remain."));
    click(QStringLiteral("remove-member-confirm"));
    waitForChange();
    // Phone is left in the group.
    EXPECT_EQ(controller->members().size(), 1);
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Device removed"));
}

TEST_F(PageTest, WhileAChangeRunsTheChangingButtonsAreDisabledButTilesStillSelect)
{
    fill();
    show("en", {1280, 900});
    // Engaged after fill() and the first load; the creation requested next stops at this gate.
    repository->writeGate = channel::OneShotEvent();
    // Starts the change the way the page does, without a task for the test to await, so that the
    // busy state can be looked at while it lasts.
    controller->requestCreateGroup(QStringLiteral("Held"));
    test::drainEvents();
    ASSERT_TRUE(controller->isMutating());
    for (const char *name : {"create-device-group", "device-group-list-create", "rename-device-group", "add-device-to-group",
                             "device-group-actions-default"})
        EXPECT_FALSE(find(QString::fromLatin1(name))->isEnabled()) << name;
    const QString office = groupIdNamed(QStringLiteral("Office"));
    // Selecting also loads members. Reads pass while the write is held, so the settling inside
    // comes to an end.
    selectTile(office);
    EXPECT_EQ(controller->selectedGroupId(), office);
    // These two belong to a group other than the default one, so they can be checked only after
    // Office has been selected.
    EXPECT_FALSE(find(QStringLiteral("remove-member-") + kDesk)->isEnabled());
    EXPECT_FALSE(find(QStringLiteral("delete-device-group"))->isEnabled());
    // Every one of them looks disabled, not only is.
    test::expectSoundPage(*view, QStringLiteral("while a change runs"));
    repository->writeGate->set({});
    waitForChange();
    // The buttons have to come back without a reload by hand once the change is done.
    EXPECT_TRUE(find(QStringLiteral("create-device-group"))->isEnabled());
}

TEST_F(PageTest, TheAddDialogWithNothingToAddShowsBothEmptyStates)
{
    show("zh", {1280, 800});
    click(QStringLiteral("add-devices-empty"));
    EXPECT_EQ(text(find(QStringLiteral("add-devices-online-tab"))), QStringLiteral("在线 0"));
    EXPECT_EQ(text(find(QStringLiteral("add-devices-history-tab"))), QStringLiteral("历史 0"));
    EXPECT_EQ(text(find(QStringLiteral("add-devices-summary"))), QStringLiteral("请选择要加入的设备"));
    // With nothing ticked there is nothing to add, so the dialog does not let an empty request
    // through.
    EXPECT_FALSE(find(QStringLiteral("add-devices-confirm"))->isEnabled());
    screenshot(QStringLiteral("add-empty-zh-1280x800"));
    // As tall as its two empty states, not stretched towards 82 % of the window.
    QQuickItem *cancel = find(QStringLiteral("add-devices-cancel"));
    QQuickItem *box = cancel->parentItem();
    // Climbs from a button inside the dialog to the item that Qt puts around a popup's content,
    // since the dialog has no name of its own to search for. The type is matched by its class
    // name, so no private Qt header is needed.
    while (box && !box->inherits("QQuickPopupItem"))
        box = box->parentItem();
    ASSERT_NE(box, nullptr);
    // 60 % of 800 is 480 pixels, well below the 656 that 82 % would give.
    EXPECT_LT(box->height(), 800 * 0.6);
    click(QStringLiteral("add-devices-close"));
    EXPECT_FALSE(shown(QStringLiteral("add-devices-confirm")));
}

TEST_F(PageTest, TheAddDialogKeepsTheSelectionAcrossTabsAndAddsLowerCasedIds)
{
    fill();
    show("en", {1280, 900});
    // An online device reported in upper case, not yet stored.
    presence->deliver({nearbyPeer(kTablet.toUpper(), QStringLiteral("Tablet"), PeerPlatform::android)});
    test::drainEvents();
    const QString office = groupIdNamed(QStringLiteral("Office"));
    selectTile(office);
    // Opened with Office selected; which devices are offered depends on that group's members.
    click(QStringLiteral("add-device-to-group"));
    // Tablet alone is online in this test, as online() is not called.
    EXPECT_EQ(text(find(QStringLiteral("add-devices-online-tab"))), QStringLiteral("Online 1"));
    // Of the three stored devices, Desk and Phone are members of Office already, which leaves
    // Laptop.
    EXPECT_EQ(text(find(QStringLiteral("add-devices-history-tab"))), QStringLiteral("History 1"));
    // Each row reads every field of its candidate.
    QObject *tablet = find(QStringLiteral("add-online-") + kTablet);
    // The row is found under the lower-case id although the device reported itself in upper case.
    ASSERT_NE(tablet, nullptr);
    EXPECT_EQ(tablet->property("name").toString(), QStringLiteral("Tablet"));
    EXPECT_EQ(tablet->property("detail").toString(), QStringLiteral("Android · Not trusted · ") + shortDeviceId(kTablet));
    QObject *laptop = find(QStringLiteral("add-history-") + kLaptop);
    ASSERT_NE(laptop, nullptr);
    // Fetches the device's own time, because the label depends on when fill() ran and cannot be
    // written out here.
    const auto known = std::find_if(controller->knownDevices().cbegin(), controller->knownDevices().cend(),
                                    [](const KnownDevice &device) { return device.deviceId == kLaptop; });
    ASSERT_NE(known, controller->knownDevices().cend());
    EXPECT_EQ(laptop->property("name").toString(), QStringLiteral("Old laptop"));
    EXPECT_EQ(laptop->property("detail").toString(),
              QStringLiteral("macOS · Last seen %1 · %2")
                  .arg(DeviceGroupsController::lastSeenLabel(known->lastSeenAt, QDateTime::currentDateTime()), shortDeviceId(kLaptop)));

    click(QStringLiteral("add-online-") + kTablet);
    EXPECT_TRUE(find(QStringLiteral("add-online-") + kTablet)->property("ticked").toBool());
    click(QStringLiteral("add-devices-history-tab"));
    click(QStringLiteral("add-history-") + kLaptop);
    // One device ticked on each tab; the summary counts both, including the one on the tab that is
    // not showing.
    EXPECT_EQ(text(find(QStringLiteral("add-devices-summary"))), QStringLiteral("2 devices selected"));
    click(QStringLiteral("add-devices-online-tab"));
    EXPECT_TRUE(find(QStringLiteral("add-online-") + kTablet)->property("ticked").toBool());
    // A second click unticks, which brings the count to one; the click after the check ticks
    // Tablet again, so both are added in the end.
    click(QStringLiteral("add-online-") + kTablet);
    EXPECT_EQ(text(find(QStringLiteral("add-devices-summary"))), QStringLiteral("1 device selected"));
    click(QStringLiteral("add-online-") + kTablet);

    // The lists stay as they were while the dialog is open.
    presence->deliver({});
    test::drainEvents();
    // Tablet has gone offline, yet its row remains: a list changing under the pointer could make
    // the person tick the wrong device.
    EXPECT_NE(find(QStringLiteral("add-online-") + kTablet), nullptr);

    click(QStringLiteral("add-devices-confirm"));
    waitForChange();
    QStringList ids;
    for (const DeviceGroupMember &member : controller->members())
        ids.append(member.device.deviceId);
    // The group lists its members in an order of its own, so the ids are sorted to compare the set
    // alone.
    ids.sort();
    // Tablet is expected even though presence no longer reports it at the moment of confirming.
    // Its id is in lower case, the form in which ids are stored.
    EXPECT_EQ(ids, (QStringList{kDesk, kPhone, kLaptop, kTablet}));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Added 2 devices"));
}

TEST_F(PageTest, NamesAreShownLiterallyAndLongOnesAreCut)
{
    fill();
    show("en", {1280, 900});
    const QString longId = groupIdNamed(QString(80, QLatin1Char('W')));
    const QString markupId = groupIdNamed(QStringLiteral("<b>x</b>"));
    QQuickItem *markup = find(QStringLiteral("device-group-name-") + markupId);
    ASSERT_NE(markup, nullptr);
    EXPECT_EQ(text(markup), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(markup->property("textFormat").toInt(), 0) << "Text.PlainText";
    QQuickItem *longName = find(QStringLiteral("device-group-name-") + longId);
    ASSERT_NE(longName, nullptr);
    // Shows that the cut really happens; the position check after it would also hold for a name
    // that simply fits.
    EXPECT_TRUE(longName->property("truncated").toBool()) << "cut with an ellipsis";
    // Both edges are taken in scene coordinates, since the two items need not share a parent. The
    // name has to end before the menu button begins.
    EXPECT_LE(longName->mapToScene(QPointF(longName->width(), 0)).x(),
              find(QStringLiteral("device-group-actions-") + longId)->mapToScene(QPointF(0, 0)).x());

    selectTile(markupId);
    EXPECT_EQ(text(find(QStringLiteral("selected-device-group-name"))), QStringLiteral("<b>x</b>"));
    click(QStringLiteral("delete-device-group"));
    ASSERT_TRUE(test::spinUntil([&] { return shown(QStringLiteral("delete-device-group-text")); }));
    EXPECT_EQ(text(find(QStringLiteral("delete-device-group-text"))),
              QStringLiteral("Only the “<b>x</b>” group will be deleted. Devices, history, and trust status will remain."));
    // The dialog puts the name into a sentence, which is a text item of its own and has to be kept
    // from reading markup separately.
    EXPECT_EQ(find(QStringLiteral("delete-device-group-text"))->property("textFormat").toInt(), 0);
    click(QStringLiteral("delete-device-group-cancel"));
}

// Short names are shown whole with the default badge right after them, the header's counts stay
// on one line, and a member's short id keeps its tail in a narrow window.
struct NameCase {
    const char *language;
    // From 1280 with the panels side by side down to 420, where they are stacked and a member row
    // is at its tightest.
    int width;
};
class PageNames : public PageTest, public ::testing::WithParamInterface<NameCase> {};
TEST_P(PageNames, ShortNamesAndIdsStayWholeAndTheBadgeFollowsTheName)
{
    const NameCase &c = GetParam();
    await(file->upsertNearbyDevices({nearbyPeer(kDesk, QStringLiteral("Desk"), PeerPlatform::windows)}));
    const DeviceGroup lab = await(file->createGroup(QStringLiteral("Office Lab")));
    const DeviceGroup qa = await(file->createGroup(QStringLiteral("QA")));
    await(file->addMembers(QStringLiteral("default"), {kDesk}));
    show(c.language, {c.width, 860});
    // These names are short, so a cut here would mean that the row gives its width away to
    // something else.
    for (const QString &id : {lab.id, qa.id, QStringLiteral("default")}) {
        QQuickItem *name = find(QStringLiteral("device-group-name-") + id);
        ASSERT_NE(name, nullptr);
        EXPECT_FALSE(name->property("truncated").toBool()) << text(name).toStdString();
    }
    selectTile(QStringLiteral("default"));
    QQuickItem *header = find(QStringLiteral("selected-device-group-name"));
    ASSERT_NE(header, nullptr);
    EXPECT_FALSE(header->property("truncated").toBool()) << text(header).toStdString();
    // The badge stands beside the name, not at the far end of the row.
    QQuickItem *badge = nullptr;
    // The badge carries no name to search for, so it is taken as the visible item beside the name
    // in the same row.
    for (QQuickItem *sibling : header->parentItem()->childItems()) {
        if (sibling != header && sibling->isVisible())
            badge = sibling;
    }
    ASSERT_NE(badge, nullptr);
    // The distance from the name's right edge to the badge's left edge. Below zero they would
    // overlap; above 12 the name's item would be stretching and pushing the badge away.
    const double gap = badge->mapToScene(QPointF(0, 0)).x() - header->mapToScene(QPointF(header->width(), 0)).x();
    EXPECT_GE(gap, 0.0);
    EXPECT_LE(gap, 12.0);
    QQuickItem *count = find(QStringLiteral("selected-device-group-count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->property("lineCount").toInt(), 1) << text(count).toStdString();
    QQuickItem *id = find(QStringLiteral("device-group-member-id-") + kDesk);
    ASSERT_NE(id, nullptr);
    // The id's text begins with the separator, so a hidden id takes its dot along.
    EXPECT_EQ(text(id), QStringLiteral(" · ") + shortDeviceId(kDesk));
    // The id has to end before the remove button starts, which is where a narrow row would run
    // over.
    EXPECT_LE(id->mapToScene(QPointF(id->width(), 0)).x(), find(QStringLiteral("remove-member-") + kDesk)->mapToScene(QPointF(0, 0)).x());
    test::expectSoundPage(*view, QStringLiteral("names"));
}
INSTANTIATE_TEST_SUITE_P(Table, PageNames,
                         ::testing::Values(NameCase{"en", 1280}, NameCase{"zh", 1280}, NameCase{"en", 420}, NameCase{"zh", 420},
                                           NameCase{"en", 800}));

// Pictures of the page and its dialogs, wide and narrow, in both languages.
struct ShotCase {
    // Language and size also make up the file name, so the rows of the table do not overwrite each
    // other's pictures.
    const char *language;
    int width;
    int height;
};
class PageScreenshots : public PageTest, public ::testing::WithParamInterface<ShotCase> {};
TEST_P(PageScreenshots, AreWrittenForPeopleToLookAt)
{
    const ShotCase &c = GetParam();
    fill();
    show(c.language, {c.width, c.height});
    online();
    // Gives for example "en-1280x860", which screenshot() turns into
    // device-groups-en-1280x860.png.
    const QString base = QStringLiteral("%1-%2x%3").arg(QString::fromLatin1(c.language)).arg(c.width).arg(c.height);
    selectTile(groupIdNamed(QStringLiteral("Office")));
    screenshot(base);
    auto *scroll = find(QStringLiteral("pageScroll"));
    const double maxY = scroll->property("contentHeight").toDouble() - scroll->height();
    // A second picture is taken only when the page is taller than its view; otherwise it would
    // show the same thing again.
    if (maxY > 1) {
        scroll->setProperty("contentY", maxY);
        screenshot(base + QStringLiteral("-end"));
        // Back to the top, so that the pictures that follow start from the same position.
        scroll->setProperty("contentY", 0);
    }
    selectTile(groupIdNamed(QString(80, QLatin1Char('W'))));
    screenshot(base + QStringLiteral("-long-name"));

    click(QStringLiteral("create-device-group"));
    // Confirms the empty name on purpose: the picture then shows the dialog with its problem text.
    click(QStringLiteral("device-group-name-confirm"));
    screenshot(base + QStringLiteral("-name-dialog"));
    click(QStringLiteral("device-group-name-cancel"));

    click(QStringLiteral("add-device-to-group"));
    // Ticks a row, so the picture shows a selection and an enabled confirm button.
    click(QStringLiteral("add-online-") + kTablet);
    screenshot(base + QStringLiteral("-add-online"));
    click(QStringLiteral("add-devices-history-tab"));
    screenshot(base + QStringLiteral("-add-history"));
    click(QStringLiteral("add-devices-cancel"));

    // The long-named group has no members, so Office has to be selected again before Phone can be
    // removed from it.
    selectTile(groupIdNamed(QStringLiteral("Office")));
    click(QStringLiteral("remove-member-") + kPhone);
    screenshot(base + QStringLiteral("-remove"));
    click(QStringLiteral("remove-member-cancel"));
    expectNoQmlWarnings(QStringLiteral("the screenshots taken"));
}
INSTANTIATE_TEST_SUITE_P(Table, PageScreenshots,
                         ::testing::Values(ShotCase{"en", 1280, 860}, ShotCase{"zh", 1280, 860}, ShotCase{"en", 420, 860},
                                           ShotCase{"zh", 420, 860}, ShotCase{"en", 800, 900}));

} // namespace

// Escape closes each dialog of the page as Cancel does: nothing is created, added or removed.
TEST_F(PageTest, EscapeClosesEachDialogWithNothingDone)
{
    fill();
    show("en", {1280, 860});
    online();
    // Office has Phone as a member, which the third dialog needs for its opener.
    selectTile(groupIdNamed(QStringLiteral("Office")));
    const qsizetype groups = controller->groups().size();
    const qsizetype members = controller->members().size();
    // Each pair holds the button that opens a dialog and an item that exists inside it, by which
    // its opening and closing are seen.
    const std::pair<QString, QString> dialogs[] = {
        {QStringLiteral("create-device-group"), QStringLiteral("device-group-name-field")},
        {QStringLiteral("add-device-to-group"), QStringLiteral("add-devices-close")},
        {QStringLiteral("remove-member-") + kPhone, QStringLiteral("remove-member-cancel")}};
    for (const auto &[opener, inside] : dialogs) {
        // Names the dialog in a failure message, as the three share the same lines.
        SCOPED_TRACE(opener.toStdString());
        click(opener);
        ASSERT_TRUE(test::spinUntil([&] { return shown(inside); })) << "the dialog never opened";
        QTest::keyClick(view.get(), Qt::Key_Escape);
        // The dialog fades out, so its disappearance is awaited. It also has to be gone before the
        // next opener can be clicked.
        EXPECT_TRUE(test::spinUntil([&] { return !shown(inside); })) << "Escape left the dialog open";
        // A change or reload started by mistake would end here and show in the counts below.
        settle();
    }
    // Compared once at the end, since the three dialogs together may neither create a group nor
    // add or remove a member.
    EXPECT_EQ(controller->groups().size(), groups);
    EXPECT_EQ(controller->members().size(), members);
}
