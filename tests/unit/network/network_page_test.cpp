// The network diagnostics page in the whole application root, offscreen, with a controller over
// scripted interfaces and presence put in the registry before the page opens; and pictures of
// it in both languages and layouts for people to look at.
#include "diagnostics_fakes.h"
#include "support/keyboard_walk.h"

#include "../shell/shell_view_fixture.h"

#include <QDir>
#include <QImage>

using namespace wendro;
using test::DiagnosticsRig;
using test::entry;

namespace {

// One Ethernet, one tunnel and one bridge. Automatic selection settles on enp3s0, which leaves
// tun0 as the choice that differs from the recommendation.
QList<network::SystemInterfaceEntry> lan()
{
    return {entry("enp3s0", 2, {QStringLiteral("192.168.1.5")}), entry("tun0", 7, {QStringLiteral("10.8.0.2")}),
            entry("virbr0", 4, {QStringLiteral("192.168.122.1")})};
}

// Runs the whole application for each test and opens the page over a rig's controller. A test
// prepares its rig first (listing, saved choice, failures), then calls open(), and only then looks
// items up by object name.
class NetworkPage : public ::testing::Test, public test::ShellViewFixture {
protected:
    // Stops the application even when a fatal assertion ended the test early. The layout test has
    // already stopped it by itself when this runs.
    void TearDown() override { stop(); }

    // The application in `language` at `size`, then the page over the rig's controller.
    void open(DiagnosticsRig &rig, QSize size)
    {
        start(rig.languageCode, size);
        // Registered after the application has started and before the route opens, so the page
        // picks up this controller instead of making its own.
        core::ServiceRegistry::global().put<network::NetworkDiagnosticsController>(rig.controller());
        // A discovery error ends the wait too; otherwise the state where presence fails to start
        // would only time out.
        ASSERT_TRUE(test::spinUntil([&] { return rig.lifecycle->active() || rig.made->discoveryError(); }));
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/network"));
        settle();
        // A fatal failure here leaves open() only; the calling test carries on with its next line.
        ASSERT_EQ(currentPage()->property("currentRoute").toString(), QStringLiteral("/network"));
    }

    // Searches from the window's content item, because Qt Quick shows popups in an overlay outside
    // the page's own item tree.
    QQuickItem *popupItem(const QString &name) { return find(name, view().contentItem()); }

    // Text of the first descendant with this object name, in depth-first order; the scope item
    // itself is not considered and must not be null. A missing item yields a text such as <missing
    // network-finding-title>, so the comparison fails with a readable message instead of a crash.
    static QString textOf(QQuickItem *scope, const char *name)
    {
        QList<QQuickItem *> found;
        // A std::function, because the lambda has to call itself by name.
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            for (QQuickItem *child : item->childItems()) {
                if (child->objectName() == QLatin1StringView(name))
                    found.append(child);
                walk(child);
            }
        };
        walk(scope);
        return found.isEmpty() ? QStringLiteral("<missing %1>").arg(QLatin1StringView(name)) : text(found.first());
    }

    // A row that was not found counts as not active.
    static bool isActiveRow(QQuickItem *row) { return row && row->property("active").toBool(); }
};

// The two sizes lie on either side of the 960 limit: 1280 must give columns with equal tops, 700 a
// stack with equal left edges and widths.
TEST_F(NetworkPage, PanelsStandSideBySideOnWideBodiesAndStackOnNarrowOnes)
{
    for (QSize size : {QSize(1280, 800), QSize(700, 900)}) {
        // Each size gets its own rig and its own run of the application, so nothing from the wide
        // layout carries over into the narrow one.
        DiagnosticsRig rig;
        rig.listing->set(lan());
        open(rig, size);
        QQuickItem *interfaces = find(QStringLiteral("network-interface-panel"));
        QQuickItem *discovery = find(QStringLiteral("network-discovery-panel"));
        ASSERT_TRUE(interfaces && discovery);
        // Scene coordinates, so the two positions compare correctly whatever parents the panels
        // have.
        const QPointF a = interfaces->mapToScene({0, 0});
        const QPointF b = discovery->mapToScene({0, 0});
        if (size.width() >= 960) {
            EXPECT_EQ(a.y(), b.y());
            EXPECT_LT(a.x(), b.x());
            // Six parts to four.
            EXPECT_NEAR(interfaces->width() / discovery->width(), 1.5, 0.01);
        } else {
            EXPECT_EQ(a.x(), b.x());
            EXPECT_LT(a.y(), b.y());
            EXPECT_EQ(interfaces->width(), discovery->width());
        }
        // Checked before stop(), while the page is still shown at this size.
        expectNoQmlWarnings(QStringLiteral("the page shown at %1x%2").arg(size.width()).arg(size.height()));
        stop();
    }
}

TEST_F(NetworkPage, AVpnChosenByHandIsHighlightedAndNeedsReview)
{
    DiagnosticsRig rig;
    rig.listing->set(lan());
    // Saved before the page opens, so the choice is restored at start rather than made through the
    // page.
    rig.saveChoice(QStringLiteral("tun0"));
    open(rig, {1280, 800});
    QQuickItem *vpn = find(QStringLiteral("network-interface-row-tun0"));
    QQuickItem *ethernet = find(QStringLiteral("network-interface-row-enp3s0"));
    EXPECT_TRUE(isActiveRow(vpn));
    EXPECT_FALSE(isActiveRow(ethernet));
    EXPECT_EQ(textOf(vpn, "network-interface-badge"), QStringLiteral("Needs Review"));
    // The recommended Ethernet has a badge item, but it stays hidden while another interface is
    // chosen by hand.
    EXPECT_FALSE(find(QStringLiteral("network-interface-badge"), ethernet)->isVisible());
    EXPECT_EQ(find(QStringLiteral("network-interface-select"))->property("displayText").toString(),
              QStringLiteral("tun0 · 10.8.0.2"));
    EXPECT_EQ(text(find(QStringLiteral("network-status-title"))), QStringLiteral("Check the current interface"));
    EXPECT_EQ(textOf(find(QStringLiteral("network-finding-row-0")), "network-finding-title"),
              QStringLiteral("The selected interface may not reach the local network"));
    EXPECT_EQ(textOf(find(QStringLiteral("network-finding-row-0")), "network-finding-badge"), QStringLiteral("Confirmed"));
}

// wlan9 is not in the listing, so the saved choice can't be honoured: the page falls back to
// automatic, marks enp3s0 as the row in use and explains the change in its first finding.
TEST_F(NetworkPage, ASavedInterfaceThatIsGoneShowsAutomaticWithTheRecommendedRow)
{
    DiagnosticsRig rig;
    rig.listing->set(lan());
    rig.saveChoice(QStringLiteral("wlan9"));
    open(rig, {1280, 800});
    EXPECT_EQ(find(QStringLiteral("network-interface-select"))->property("displayText").toString(),
              QStringLiteral("Automatic selection"));
    QQuickItem *ethernet = find(QStringLiteral("network-interface-row-enp3s0"));
    EXPECT_TRUE(isActiveRow(ethernet));
    EXPECT_EQ(textOf(ethernet, "network-interface-badge"), QStringLiteral("Auto"));
    EXPECT_EQ(textOf(find(QStringLiteral("network-finding-row-0")), "network-finding-title"),
              QStringLiteral("Previous interface disconnected"));
}

TEST_F(NetworkPage, ChoosingFromTheDropdownSavesTheChoice)
{
    DiagnosticsRig rig;
    rig.listing->set(lan());
    open(rig, {1280, 800});
    QQuickItem *dropdown = find(QStringLiteral("network-interface-select"));
    // The three interfaces plus the automatic entry.
    EXPECT_EQ(dropdown->property("count").toInt(), 4);
    click(dropdown);
    // Looked up only after the click, which opens the list of options.
    QQuickItem *option = popupItem(QStringLiteral("network-interface-option-tun0"));
    ASSERT_NE(option, nullptr);
    click(option);
    // Waiting for the refresh alone could succeed before the choice has taken effect, so the
    // selected option is part of the condition.
    ASSERT_TRUE(test::spinUntil([&] { return !rig.made->isRefreshing() && rig.made->selectedOption() == QStringLiteral("tun0"); }));
    settle();
    // Compared as an optional, so having no saved name is told apart from having a different one.
    EXPECT_EQ(rig.interfaces->selectedInterfaceName(), std::optional<QString>(QStringLiteral("tun0")));
    EXPECT_EQ(dropdown->property("displayText").toString(), QStringLiteral("tun0 · 10.8.0.2"));
    EXPECT_TRUE(isActiveRow(find(QStringLiteral("network-interface-row-tun0"))));
    EXPECT_EQ(text(find(QStringLiteral("network-selection-description"))), QStringLiteral("Use only tun0 · 10.8.0.2"));
}

TEST_F(NetworkPage, WithoutInterfacesOnlyAutomaticIsOfferedAndNoRowsFollow)
{
    DiagnosticsRig rig;
    rig.listing->set(QList<network::SystemInterfaceEntry>{});
    open(rig, {1280, 800});
    // Only the automatic entry is left to choose.
    EXPECT_EQ(find(QStringLiteral("network-interface-select"))->property("count").toInt(), 1);
    EXPECT_FALSE(find(QStringLiteral("network-interface-rows"))->isVisible());
    // The trailing dash keeps the container, network-interface-rows, out of the match.
    EXPECT_TRUE(findAll(QStringLiteral("network-interface-row-")).isEmpty());
    EXPECT_EQ(text(find(QStringLiteral("network-selection-description"))),
              QStringLiteral("Automatically choose an available local network interface"));
    EXPECT_EQ(text(find(QStringLiteral("network-status-detail"))), QStringLiteral("No local network address was found"));
    EXPECT_EQ(findAll(QStringLiteral("network-finding-row-")).size(), 1);
}

// Presence start is held, which freezes a check halfway so that its disabled controls and spinners
// can be examined at leisure.
TEST_F(NetworkPage, WhileCheckingTheControlsAreDisabledAndSpin)
{
    DiagnosticsRig rig;
    rig.listing->set(lan());
    open(rig, {1280, 800});
    QQuickItem *button = find(QStringLiteral("refresh-network-diagnostics"));
    QQuickItem *dropdown = find(QStringLiteral("network-interface-select"));
    EXPECT_EQ(text(button), QStringLiteral("Check Network"));
    EXPECT_FALSE(find(QStringLiteral("network-status-spinner"))->isVisible());
    // Set after the page has opened, since opening needs a presence start of its own to go
    // through, and before the click that begins the check.
    rig.presence->hold(QStringLiteral("startPresence"));
    click(button);
    // The first start came from opening the page, the second from the check that is now held.
    ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 2; }));
    test::drainEvents();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(dropdown->isEnabled());
    EXPECT_EQ(text(button), QStringLiteral("Checking"));
    EXPECT_TRUE(find(QStringLiteral("refresh-network-diagnostics-spinner"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("network-status-spinner"))->isVisible());
    EXPECT_EQ(text(find(QStringLiteral("network-status-title"))), QStringLiteral("Checking network"));
    // A click while checking does nothing.
    click(button);
    // Opening and the first click account for the two listings; a check begun by the second click
    // would add a third.
    EXPECT_EQ(rig.count(QStringLiteral("listInterfaces")), 2);
    // Lets the held check finish, after which the button, the dropdown and the spinner must return
    // to their idle state.
    rig.presence->release(QStringLiteral("startPresence"));
    ASSERT_TRUE(test::spinUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(text(button), QStringLiteral("Check Network"));
    EXPECT_TRUE(dropdown->isEnabled());
    EXPECT_FALSE(find(QStringLiteral("network-status-spinner"))->isVisible());
}

// One row of the table: the language and number of nearby devices to set up, then the texts and
// icon expected on the page. The strings are UTF-8, as some are Chinese.
struct CountCase {
    const char *language;
    int devices;
    const char *count;
    const char *heading;
    // The status banner: its headline and icon.
    const char *title;
    const char *icon;
};

// Adds only the parameter interface, because NetworkPage already derives from ::testing::Test and
// TestWithParam would bring in a second copy of that base.
class DeviceCounts : public NetworkPage, public ::testing::WithParamInterface<CountCase> {};

TEST_P(DeviceCounts, TheDiscoveryPanelCountsAndTheFindingsHeadingFollows)
{
    DiagnosticsRig rig(QString::fromLatin1(GetParam().language));
    rig.listing->set(lan());
    open(rig, {1280, 800});
    // With zero devices nothing is pushed, so that case checks the page as it stands right after
    // opening.
    if (GetParam().devices > 0) {
        rig.presence->nearby->push(test::peers(GetParam().devices));
        ASSERT_TRUE(test::spinUntil([&] { return rig.made->nearbyDeviceCount() == GetParam().devices; }));
        test::drainEvents();
    }
    EXPECT_EQ(text(find(QStringLiteral("network-nearby-count"))), QString::fromUtf8(GetParam().count));
    QQuickItem *heading = find(QStringLiteral("network-findings-heading"));
    EXPECT_EQ(heading->property("title").toString(), QString::fromUtf8(GetParam().heading));
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    EXPECT_EQ(text(find(QStringLiteral("network-scanning-state"))),
              QString::fromUtf8(GetParam().language == std::string("zh") ? "运行中" : "Running"));
    EXPECT_EQ(text(find(QStringLiteral("network-status-title"))), QString::fromUtf8(GetParam().title));
    QQuickItem *icon = find(QStringLiteral("network-status-icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->property("name").toString(), QString::fromUtf8(GetParam().icon));
    // Green only once something was found.
    const QColor green = find(QStringLiteral("network-status-banner"))->property("color").value<QColor>();
    // Comparing two truth values checks both directions: green with 0 devices fails, and so does
    // any other colour with 2. The actual colour is printed on failure.
    EXPECT_EQ(green == QColor(QStringLiteral("#E4F5EA")), GetParam().devices > 0) << green.name().toStdString();
}

// In English, one and four devices cover the singular and the plural wording.
INSTANTIATE_TEST_SUITE_P(Table, DeviceCounts,
                         ::testing::Values(CountCase{"en", 0, "No devices", "Possible causes", "No devices found yet", "search"},
                                           CountCase{"en", 1, "1 device", "Results", "Found 1 device", "check_circle"},
                                           CountCase{"en", 4, "4 devices", "Results", "Found 4 devices", "check_circle"},
                                           CountCase{"zh", 0, "0 台设备", "可能原因", "尚未发现设备", "search"},
                                           CountCase{"zh", 2, "2 台设备", "检查结果", "已发现 2 台设备", "check_circle"}),
                         [](const auto &info) {
                             // Gives suffixes such as en_0 or zh_2. GoogleTest needs them unique,
                             // so two rows may not share both language and device count.
                             return std::string(info.param.language) + "_" + std::to_string(info.param.devices);
                         });

// Uses no rig, so nothing is registered beforehand and the controller found later can only come
// from opening the route.
TEST_F(NetworkPage, TheRouteMakesItsOwnControllerAndReleasesItWhenLeft)
{
    start(QStringLiteral("en"), {1280, 800});
    auto &registry = core::ServiceRegistry::global();
    EXPECT_FALSE(registry.isRegistered<network::NetworkDiagnosticsController>());
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/network"));
    settle();
    // Held here so that isClosed() can still be asked after the registry has let the controller
    // go.
    auto controller = registry.find<network::NetworkDiagnosticsController>();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(currentPage()->property("controller").value<QObject *>(), controller.get());
    EXPECT_NE(find(QStringLiteral("refresh-network-diagnostics")), nullptr);
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/home"));
    settle();
    // Polled, since the release may finish only after the navigation has settled.
    ASSERT_TRUE(test::spinUntil([&] { return !registry.isRegistered<network::NetworkDiagnosticsController>(); }));
    EXPECT_TRUE(controller->isClosed());
}

// --- pictures ------------------------------------------------------------------------------

struct ShotCase {
    // Selects the setup in the test below and becomes part of the file name. The state "scanning"
    // matches no branch there, so it shows the page as it opens.
    const char *state;
    const char *language;
    int width;
    int height;
};

class NetworkScreenshots : public NetworkPage, public ::testing::WithParamInterface<ShotCase> {
protected:
    // The directory from the environment, or screenshots under the current directory; it is
    // created when absent, as saving an image does not create folders.
    static QString outputDir()
    {
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        return dir;
    }

    // Writes the picture first and runs the page and keyboard checks afterwards, so when those
    // fail the image is already there to look at.
    void save(const QString &fileName)
    {
        const QImage image = view().grabWindow();
        // The grabbed image is in device pixels: at a ratio of 2, a 1280x800 window gives
        // 2560x1600.
        ASSERT_EQ(image.size(), QSize(GetParam().width, GetParam().height) * view().devicePixelRatio());
        ASSERT_TRUE(image.save(outputDir() + QLatin1Char('/') + fileName));
        test::expectSoundPage(view(), fileName);
        test::expectKeyboardWalk(view(), fileName);
    }
};

// Some states must be in place before the page opens (listing, saved choice, failing start),
// others need the open page (found devices, a held check), so the setup is split around open().
TEST_P(NetworkScreenshots, AreWrittenForPeopleToLookAt)
{
    const ShotCase &c = GetParam();
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    const std::string state = c.state;
    DiagnosticsRig rig(QString::fromLatin1(c.language));
    rig.listing->set(state == "no-interface" ? QList<network::SystemInterfaceEntry>{} : lan());
    if (state == "vpn")
        rig.saveChoice(QStringLiteral("tun0"));
    // Entered before opening, so the very first presence start fails and open() continues on the
    // discovery error.
    if (state == "failed")
        rig.presence->failures.insert(QStringLiteral("startPresence"), QStringLiteral("not_ready"));
    open(rig, {c.width, c.height});
    if (state == "found") {
        rig.presence->nearby->push(test::peers(2));
        ASSERT_TRUE(test::spinUntil([&] { return rig.made->nearbyDeviceCount() == 2; }));
    }
    // Presence start is held and the check is begun without waiting for it to end, so the picture
    // catches it in progress.
    if (state == "checking") {
        rig.presence->hold(QStringLiteral("startPresence"));
        rig.made->refreshDiagnostics();
        ASSERT_TRUE(test::spinUntil([&] { return rig.made->isRefreshing(); }));
    }
    test::drainEvents();
    const QString base = QStringLiteral("network-%1-%2-%3x%4")
                             .arg(QString::fromLatin1(c.state), QString::fromLatin1(c.language))
                             .arg(c.width)
                             .arg(c.height);
    save(base + QStringLiteral(".png"));
    auto *scroll = find(QStringLiteral("pageScroll"));
    ASSERT_NE(scroll, nullptr);
    // The furthest scroll position: content 1100 high in a view 700 high ends at 400. A remainder
    // of 1 or less counts as fitting, so rounding does not produce a second, nearly identical
    // picture.
    const double maxY = scroll->property("contentHeight").toDouble() - scroll->height();
    if (maxY > 1) {
        scroll->setProperty("contentY", maxY);
        test::drainEvents();
        save(base + QStringLiteral("-end.png"));
    }
    // Released only after both pictures, so the check can finish instead of staying suspended
    // while the rig goes away.
    if (state == "checking")
        rig.presence->release(QStringLiteral("startPresence"));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NetworkScreenshots,
    ::testing::Values(ShotCase{"scanning", "en", 1280, 800}, ShotCase{"scanning", "zh", 1280, 800},
                      ShotCase{"scanning", "en", 800, 900}, ShotCase{"scanning", "zh", 800, 900},
                      ShotCase{"scanning", "en", 600, 900}, ShotCase{"vpn", "en", 1280, 800},
                      ShotCase{"vpn", "zh", 800, 900}, ShotCase{"found", "en", 1280, 800}, ShotCase{"found", "zh", 1280, 800},
                      ShotCase{"checking", "en", 1280, 800}, ShotCase{"checking", "zh", 600, 900},
                      ShotCase{"failed", "en", 800, 900}, ShotCase{"no-interface", "en", 1280, 800},
                      ShotCase{"no-interface", "zh", 600, 900}),
    [](const auto &info) {
        // Test names may not contain a dash, so no-interface in English at 1280 becomes
        // no_interface_en_1280. The height is left out, so rows with the same state and language
        // must differ in width.
        std::string state = info.param.state;
        std::replace(state.begin(), state.end(), '-', '_');
        return state + "_" + info.param.language + "_" + std::to_string(info.param.width);
    });

} // namespace
