#include "shell_view_fixture.h"

#include "core/platform_plugins.h"
#include "modules/home/controllers/home_controller.h"
#include "modules/permissions/controllers/permissions_controller.h"
#include "shell/custom_toast.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QFileInfo>
#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>

#include <algorithm>
#include <cmath>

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


namespace {

QQuickItem *pageOf(test::ShellViewFixture &f) { return f.currentPage(); }

bool isSelected(QQuickItem *item) { return item && item->property("selected").toBool(); }

} // namespace

// The layout follows the width the shell is given: 960 and more wide, anything less narrow.
struct LayoutCase {
    double width;
    bool wide;
};
class ShellLayout : public ::testing::TestWithParam<LayoutCase>, public test::QmlPageFixture {};
TEST_P(ShellLayout, FollowsTheBreakpoint)
{
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(QByteArrayLiteral("import QtQuick\nimport Wendro.Shell\n"
                                        "Item { width: 1400; height: 800\n"
                                        "  AdaptiveAppShell { objectName: 'shell'; height: 800; currentRoute: '/language'; selectedRoute: '/home'; title: 'x' } }"),
                      QUrl(QStringLiteral("qrc:/layout_test.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto *shell = root->findChild<QQuickItem *>(QStringLiteral("shell"));
    ASSERT_NE(shell, nullptr);
    shell->setWidth(GetParam().width);
    EXPECT_EQ(shell->property("wide").toBool(), GetParam().wide);
    EXPECT_EQ(shell->findChild<QQuickItem *>(QStringLiteral("desktop-navigation"))->isVisible(), GetParam().wide);
    EXPECT_EQ(shell->findChild<QQuickItem *>(QStringLiteral("mobile-navigation"))->isVisible(), !GetParam().wide);
    EXPECT_EQ(shell->findChild<QQuickItem *>(QStringLiteral("mobile-top-bar"))->isVisible(), !GetParam().wide);
    // The body never grows past 1180.
    EXPECT_LE(shell->property("bodyWidth").toDouble(), 1180.0);
}
INSTANTIATE_TEST_SUITE_P(Table, ShellLayout,
                         ::testing::Values(LayoutCase{960, true}, LayoutCase{959.9, false}, LayoutCase{1400, true},
                                           LayoutCase{360, false}));

// Which entries each page highlights, wide and narrow.
struct HighlightCase {
    const char *route;
    int width;
    const char *selected;   // the one selected entry
};
class Highlight : public ::testing::TestWithParam<HighlightCase>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};
TEST_P(Highlight, MarksExactlyOneEntry)
{
    const auto &c = GetParam();
    start(QStringLiteral("en"), {c.width, 800});
    shell::AppNavigator::instance().offAllNamed(QString::fromLatin1(c.route));
    settle();
    const bool wide = c.width >= 960;
    QStringList selected;
    const QString prefix = wide ? QStringLiteral("sideTile:") : QStringLiteral("bottomItem:");
    for (auto *item : findAll(prefix)) {
        if (isSelected(item))
            selected.append(item->objectName().mid(prefix.size()));
    }
    const QString expected = QString::fromLatin1(c.selected);
    EXPECT_EQ(selected, expected.isEmpty() ? QStringList() : QStringList{expected});
}
INSTANTIATE_TEST_SUITE_P(Table, Highlight,
                         ::testing::Values(HighlightCase{"/language", 1280, "/language"}, HighlightCase{"/language", 800, "/home"},
                                           HighlightCase{"/permissions", 1280, "/permissions"},
                                           HighlightCase{"/device-groups", 1280, "/peer-transfer"},
                                           HighlightCase{"/device-groups", 800, "/peer-transfer"},
                                           HighlightCase{"/network", 1280, "/network"}, HighlightCase{"/network", 800, "/home"},
                                           HighlightCase{"/history", 800, "/history"}, HighlightCase{"/history", 1280, "/history"},
                                           HighlightCase{"/home", 960, "/home"}));

TEST_F(ShellView, NavigationEntriesChangeThePageAndTheShownOneDoesNothing)
{
    start(QStringLiteral("en"), {1280, 800});
    QQuickItem *home = currentPage();
    click(find(QStringLiteral("sideTile:/home")));
    EXPECT_EQ(currentPage(), home);

    click(find(QStringLiteral("sideTile:/language")));
    EXPECT_EQ(currentPage()->property("currentRoute").toString(), QStringLiteral("/language"));
    // Home is a different route from the language page, although the bottom bar would highlight it.
    click(find(QStringLiteral("sideTile:/home")));
    EXPECT_EQ(currentPage()->property("currentRoute").toString(), QStringLiteral("/home"));
    EXPECT_EQ(shell::AppNavigator::instance().depth(), 1);

    // Narrow: the bottom bar and the More menu.
    view().resize(800, 900);
    settle();
    click(find(QStringLiteral("bottomItem:/history")));
    EXPECT_EQ(shell::AppNavigator::instance().stack(), QStringList{QStringLiteral("/history")});
    QMetaObject::invokeMethod(currentPage(), "_chooseMenuEntry", Q_ARG(QVariant, QStringLiteral("unknown")));
    settle();
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/history"));
    QMetaObject::invokeMethod(currentPage(), "_chooseMenuEntry", Q_ARG(QVariant, QStringLiteral("device-groups")));
    settle();
    EXPECT_EQ(shell::AppNavigator::instance().stack(), QStringList{QStringLiteral("/device-groups")});
}

TEST_F(ShellView, TheBottomBarCallsTheHistoryTabHistory)
{
    start(QStringLiteral("en"), {800, 900});
    EXPECT_EQ(find(QStringLiteral("bottomItem:/history"))->property("label").toString(), QStringLiteral("History"));
    start(QStringLiteral("en"), {1280, 800});
    EXPECT_EQ(find(QStringLiteral("sideTile:/history"))->property("label").toString(), QStringLiteral("Transfer History"));
}

// In the narrowest window the More menu opens inside the window with every entry whole, in both
// languages, and the button's tooltip gives way to it.
TEST_F(ShellView, TheMoreMenuFitsANarrowWindowAndItsTooltipGivesWay)
{
    for (const char *language : {"en", "zh"}) {
        start(QString::fromLatin1(language), {420, 860});
        QQuickItem *button = find(QStringLiteral("moreButton"));
        ASSERT_NE(button, nullptr);
        QTest::mouseMove(&view(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        // Long enough for the tooltip to show under the pointer.
        test::runEventsFor(600);
        click(button);
        test::drainEvents(10);
        QQuickItem *entry = find(QStringLiteral("moreMenu:permissions"), view().contentItem());
        ASSERT_NE(entry, nullptr) << language;
        ASSERT_TRUE(test::spinUntil([&] { return !test::dialogMoving(view().contentItem()); }, 1000));
        test::expectSoundPage(view(), QStringLiteral("more-menu-%1-420").arg(QString::fromLatin1(language)));
        for (const char *name : {"moreMenu:device-groups", "moreMenu:network", "moreMenu:permissions", "moreMenu:language"}) {
            QQuickItem *item = find(QString::fromLatin1(name), view().contentItem());
            ASSERT_NE(item, nullptr) << name;
            const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            EXPECT_LE(rect.right(), view().width()) << language << " " << name;
            EXPECT_GE(rect.left(), 0) << language << " " << name;
            for (QQuickItem *text : item->findChildren<QQuickItem *>()) {
                if (text->inherits("QQuickText"))
                    EXPECT_FALSE(text->property("truncated").toBool()) << language << " " << name;
            }
        }
        // No tooltip shows over the open menu.
        QObject *tip = nullptr;
        for (QObject *attached : button->children()) {
            if (attached->inherits("QQuickToolTipAttached"))
                tip = attached;
        }
        if (tip) {
            auto *popup = qvariant_cast<QObject *>(tip->property("toolTip"));
            EXPECT_FALSE(popup && popup->property("visible").toBool()) << language;
        }
    }
}

// The home title keeps its line break where its first line fits, and wraps freely where the
// break would leave a word alone on a line ("text" at 420 wide in English).
TEST_F(ShellView, TheHomeTitleLeavesNoWordAloneOnALine)
{
    const struct {
        const char *language;
        int width;
        bool keepsBreak;
    } cases[] = {{"en", 1280, true}, {"zh", 1280, true}, {"en", 420, false}, {"zh", 420, true}};
    for (const auto &c : cases) {
        start(QString::fromLatin1(c.language), {c.width, 860});
        QQuickItem *title = find(QStringLiteral("homeHeroTitle"));
        ASSERT_NE(title, nullptr);
        const QString text = title->property("text").toString();
        EXPECT_EQ(text.contains(QLatin1Char('\n')), c.keepsBreak) << c.language << " " << c.width << ": " << text.toStdString();
        const int lines = title->property("lineCount").toInt();
        EXPECT_LE(lines, c.keepsBreak ? 2 : 3) << c.language << " " << c.width;
    }
}

// After a change of language every name a screen reader reads is in the new language, at once:
// the language page itself, then home, wide and narrow; and the options carry their selected
// state.
TEST_F(ShellView, AfterSwitchingLanguageEveryNameIsInTheNewLanguage)
{
    for (const QSize size : {QSize(1280, 800), QSize(420, 860)}) {
        start(QStringLiteral("en"), size);
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/language"));
        settle();
        click(find(QStringLiteral("languageOption:1")));
        settle();
        const QString state = QStringLiteral("language-%1-after-switching").arg(size.width());
        test::expectSoundPage(view(), state + QStringLiteral("-to-zh"));
        QAccessibleInterface *option = QAccessible::queryAccessibleInterface(find(QStringLiteral("languageOption:1")));
        ASSERT_NE(option, nullptr);
        EXPECT_TRUE(option->state().selectable);
        EXPECT_TRUE(option->state().selected);
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/home"));
        settle();
        test::expectSoundPage(view(), QStringLiteral("home-%1-after-switching-to-zh").arg(size.width()));
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/language"));
        settle();
        click(find(QStringLiteral("languageOption:2")));
        settle();
        test::expectSoundPage(view(), state + QStringLiteral("-back-to-en"));
    }
}

// Every page builds without a QML warning in both languages, wide and narrow.
struct BuildCase {
    const char *route;
    const char *language;
    int width;
    const char *probe;    // an item of the page
    const char *heading;  // the shell's title in that language
};
class PageBuild : public ::testing::TestWithParam<BuildCase>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};
TEST_P(PageBuild, BuildsCleanly)
{
    const auto &c = GetParam();
    start(QString::fromLatin1(c.language), {c.width, 900});
    shell::AppNavigator::instance().offAllNamed(QString::fromLatin1(c.route));
    settle();
    ASSERT_NE(currentPage(), nullptr);
    EXPECT_NE(find(QString::fromLatin1(c.probe)), nullptr);
    EXPECT_EQ(currentPage()->property("title").toString(), QString::fromUtf8(c.heading));
    expectNoQmlWarnings(QStringLiteral("the page built"));
}
INSTANTIATE_TEST_SUITE_P(
    Table, PageBuild,
    ::testing::Values(BuildCase{"/home", "zh", 1280, "homeHero", "首页"}, BuildCase{"/home", "en", 1280, "homeHero", "Home"},
                      BuildCase{"/home", "zh", 700, "homeHero", "首页"}, BuildCase{"/home", "en", 700, "homeHero", "Home"},
                      BuildCase{"/language", "zh", 1280, "languageOptions", "语言"},
                      BuildCase{"/language", "en", 700, "languageOptions", "Language"},
                      BuildCase{"/permissions", "zh", 1280, "contactCard", "隐私与权限"},
                      BuildCase{"/permissions", "en", 1280, "contactCard", "Privacy & Permissions"},
                      BuildCase{"/permissions", "zh", 700, "contactCard", "隐私与权限"},
                      BuildCase{"/permissions", "en", 700, "contactCard", "Privacy & Permissions"},
                      BuildCase{"/nowhere", "en", 1280, "homeHero", "Home"}));

// The page bodies' own breakpoints. Narrow windows give a body of width - 32; wide ones
// width - 236 - 76.
struct BreakpointCase {
    const char *route;
    int windowWidth;
    const char *item;
    const char *property;
    QVariant expected;
};
class PageBreakpoint : public ::testing::TestWithParam<BreakpointCase>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};
TEST_P(PageBreakpoint, SwitchesAtItsWidth)
{
    const auto &c = GetParam();
    start(QStringLiteral("en"), {c.windowWidth, 900});
    shell::AppNavigator::instance().offAllNamed(QString::fromLatin1(c.route));
    settle();
    auto *item = find(QString::fromLatin1(c.item));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->property(c.property), c.expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, PageBreakpoint,
    ::testing::Values(BreakpointCase{"/home", 791, "homeHero", "compact", true},
                      BreakpointCase{"/home", 792, "homeHero", "compact", false},
                      BreakpointCase{"/home", 791, "homeVisual", "height", 176.0},
                      BreakpointCase{"/home", 792, "homeVisual", "height", 230.0},
                      BreakpointCase{"/permissions", 791, "privacyInfoCards", "columns", 1},
                      BreakpointCase{"/permissions", 792, "privacyInfoCards", "columns", 2},
                      BreakpointCase{"/permissions", 711, "privacyBanner", "inRow", false},
                      BreakpointCase{"/permissions", 712, "privacyBanner", "inRow", true},
                      BreakpointCase{"/permissions", 1255, "privacyControls", "columns", 1},
                      BreakpointCase{"/permissions", 1256, "privacyControls", "columns", 2}));

TEST_F(ShellView, TheLanguagePageSwitchesAtOnceAndTheChoiceSurvivesARestart)
{
    start(QStringLiteral("zh"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/language"));
    settle();
    EXPECT_TRUE(find(QStringLiteral("languageOption:1"))->property("selected").toBool());
    EXPECT_EQ(currentPage()->property("title").toString(), QStringLiteral("语言"));

    click(find(QStringLiteral("languageOption:2")));
    EXPECT_TRUE(test::spinUntil([&] { return currentPage()->property("title").toString() == QStringLiteral("Language"); })) << "the awaited state never came";
    EXPECT_EQ(currentPage()->property("title").toString(), QStringLiteral("Language"));
    EXPECT_EQ(view().title(), QStringLiteral("Wendro LAN"));
    EXPECT_TRUE(find(QStringLiteral("languageOption:2"))->property("selected").toBool());
    EXPECT_FALSE(find(QStringLiteral("languageOption:1"))->property("selected").toBool());
    // The user stays on the page.
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/language"));

    // What the file holds after the write, and what a restart shows.
    EXPECT_TRUE(test::spinUntil([&] {
        auto stored = test::await(core::PreferencesStore::load(preferencesPath()));
        return stored->getString(QStringLiteral("app_locale_preference")) == QStringLiteral("en");
    })) << "the awaited state never came";
    auto stored = test::await(core::PreferencesStore::load(preferencesPath()));
    EXPECT_EQ(stored->getString(QStringLiteral("app_locale_preference")), QStringLiteral("en"));
    start(QString(), {1280, 800});
    EXPECT_EQ(currentPage()->property("title").toString(), QStringLiteral("Home"));
    EXPECT_EQ(view().title(), QStringLiteral("Wendro LAN"));
}

namespace {
class RecordingLauncher : public core::UrlLauncher {
public:
    explicit RecordingLauncher(bool opens) : _opens(opens) {}
    bool openExternal(const QUrl &url) override
    {
        opened.append(url);
        return _opens;
    }
    QList<QUrl> opened;

private:
    bool _opens;
};

class PrivacyPage : public ShellView {
protected:
    void TearDown() override
    {
        core::PlatformPlugins::instance().setUrlLauncher(_previous);
        ShellView::TearDown();
    }
    std::shared_ptr<RecordingLauncher> install(bool opens)
    {
        _previous = core::PlatformPlugins::instance().urlLauncher();
        auto launcher = std::make_shared<RecordingLauncher>(opens);
        core::PlatformPlugins::instance().setUrlLauncher(launcher);
        return launcher;
    }
    std::shared_ptr<core::UrlLauncher> _previous;
};
} // namespace

TEST_F(PrivacyPage, ThePolicyLinkOpensTheConfiguredAddressOutsideTheApplication)
{
    auto launcher = install(true);
    start(QStringLiteral("en"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
    settle();
    shell::CustomToast::instance().dismiss(shell::CustomToast::instance().generation());
    click(find(QStringLiteral("privacyOpenPolicy")));
    ASSERT_EQ(launcher->opened.size(), 1);
    EXPECT_EQ(launcher->opened.first(), QUrl(QStringLiteral("https://" WENDRO_TEST_PRIVACY_HOST "/privacy")));
    EXPECT_FALSE(shell::CustomToast::instance().showing());
    EXPECT_EQ(find(QStringLiteral("contactEmail"))->property("text").toString(), QStringLiteral(WENDRO_TEST_PRIVACY_EMAIL));
}

TEST_F(PrivacyPage, AnAddressNoBrowserOpensGivesTheFailureToast)
{
    auto launcher = install(false);
    start(QStringLiteral("en"), {800, 900});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
    settle();
    click(find(QStringLiteral("privacyOpenPolicy")));
    EXPECT_EQ(launcher->opened.size(), 1);
    EXPECT_TRUE(shell::CustomToast::instance().showing());
    EXPECT_EQ(shell::CustomToast::instance().kind(), shell::CustomToast::Kind::Failure);
    EXPECT_EQ(shell::CustomToast::instance().message(),
              QStringLiteral("Cannot open the privacy policy. Check your browser settings and try again."));
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/permissions"));
}

TEST_F(PrivacyPage, PushedShortcutsComeBackAndTheOthersReplaceTheStack)
{
    start(QStringLiteral("en"), {1280, 800});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/permissions"));
    settle();
    QQuickItem *privacy = currentPage();
    EXPECT_FALSE(find(QStringLiteral("backButtonWide"))->isVisible());

    click(find(QStringLiteral("action"), find(QStringLiteral("privacyControl:/device-groups"))));
    EXPECT_EQ(shell::AppNavigator::instance().stack(),
              (QStringList{QStringLiteral("/permissions"), QStringLiteral("/device-groups")}));
    click(find(QStringLiteral("backButtonWide")));
    EXPECT_EQ(shell::AppNavigator::instance().stack(), QStringList{QStringLiteral("/permissions")});
    EXPECT_EQ(currentPage(), privacy);

    view().resize(800, 900);
    settle();
    click(find(QStringLiteral("action"), find(QStringLiteral("privacyControl:/network"))));
    EXPECT_EQ(shell::AppNavigator::instance().depth(), 2);
    click(find(QStringLiteral("backButton")));
    EXPECT_EQ(shell::AppNavigator::instance().currentRoute(), QStringLiteral("/permissions"));

    click(find(QStringLiteral("action"), find(QStringLiteral("privacyControl:/history"))));
    EXPECT_EQ(shell::AppNavigator::instance().stack(), QStringList{QStringLiteral("/history")});
}

TEST_F(ShellView, LeavingThePrivacyPageReleasesItsControllerAndHomeActionsNavigate)
{
    start(QStringLiteral("en"), {1280, 800});
    click(find(QStringLiteral("sideTile:/permissions")));
    EXPECT_NE(core::ServiceRegistry::global().find<permissions::PermissionsController>(), nullptr);
    click(find(QStringLiteral("sideTile:/home")));
    EXPECT_FALSE(core::ServiceRegistry::global().isRegistered<permissions::PermissionsController>());
    EXPECT_TRUE(core::ServiceRegistry::global().isRegistered<home::HomeController>());

    // With the device-transfer controller registered, the Quick Text panel replaces its placeholder.
    QQuickItem *quickText = find(QStringLiteral("home-quick-text"));
    ASSERT_NE(quickText, nullptr);
    EXPECT_TRUE(quickText->isVisible());
    EXPECT_FALSE(find(QStringLiteral("quickTextUnavailable"))->isVisible());

    struct Action { const char *button; const char *route; };
    for (const Action &action : {Action{"homeSendFile", "/peer-transfer"}, Action{"homeViewHistory", "/history"},
                                 Action{"browserLinkCard", "/lan-share"}}) {
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/home"));
        settle();
        click(find(QString::fromLatin1(action.button)));
        EXPECT_EQ(shell::AppNavigator::instance().stack(), QStringList{QString::fromLatin1(action.route)}) << action.button;
    }
    EXPECT_FALSE(core::ServiceRegistry::global().isRegistered<home::HomeController>());
}

TEST_F(ShellView, FollowSystemIsStoredAsSystemAndTheSelectedTileChangesNothing)
{
    start(QStringLiteral("en"), {800, 900});
    shell::AppNavigator::instance().offAllNamed(QStringLiteral("/language"));
    settle();
    const QDateTime before = QFileInfo(preferencesPath()).lastModified();
    click(find(QStringLiteral("languageOption:2")));
    test::drainEvents();
    EXPECT_EQ(QFileInfo(preferencesPath()).lastModified(), before);

    click(find(QStringLiteral("languageOption:0")));
    EXPECT_TRUE(find(QStringLiteral("languageOption:0"))->property("selected").toBool());
    ASSERT_TRUE(test::spinUntil([&] {
        auto stored = test::await(core::PreferencesStore::load(preferencesPath()));
        return stored->getString(QStringLiteral("app_locale_preference")) == QStringLiteral("system");
    }));
}

namespace {

struct ToastLook {
    const char *name;
    shell::CustomToast::Kind kind;
    // The mark's icon, empty for a plain toast.
    const char *mark;
};

void PrintTo(const ToastLook &look, std::ostream *out) { *out << look.name; }

class Toasts : public ::testing::TestWithParam<ToastLook>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
};

// Relative luminance of sRGB as WCAG defines it, for the contrast of text on its background.
double luminance(QColor c)
{
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

// Every kind is drawn the same way: black at 80 % over the page, white text, centred in the
// window; success and failure add their mark above the text. Read from the pixels drawn.
TEST_P(Toasts, AreBlackAtEightyPercentWithWhiteTextCentredAndTheirMark)
{
    const ToastLook &look = GetParam();
    start(QStringLiteral("en"), {800, 900});
    const QImage page = view().grabWindow();
    const QString message = QStringLiteral("Sending failed. Try again.");
    switch (look.kind) {
    case shell::CustomToast::Kind::Plain: shell::CustomToast::text(message); break;
    case shell::CustomToast::Kind::Success: shell::CustomToast::success(message); break;
    case shell::CustomToast::Kind::Failure: shell::CustomToast::fail(message); break;
    }
    test::drainEvents();
    auto *box = rootItem()->findChild<QQuickItem *>(QStringLiteral("toastBox"));
    ASSERT_NE(box, nullptr);
    // Past the appearing animation.
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->opacity() == 1.0 && box->scale() == 1.0; }, 5000));
    const QImage shown = view().grabWindow();
    ASSERT_TRUE(shell::CustomToast::instance().showing());
    const QRectF rect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    const qreal dpr = shown.devicePixelRatio();
    EXPECT_NEAR(rect.center().x(), view().width() / 2.0, 1.0);
    EXPECT_NEAR(rect.center().y(), view().height() / 2.0, 1.0);

    // Inside the box, clear of the rounded corners and of the content: black at 80 % over the page.
    const QPoint inside = ((rect.topLeft() + QPointF(6, rect.height() / 2)) * dpr).toPoint();
    const QColor under = page.pixelColor(inside);
    const QColor drawn = shown.pixelColor(inside);
    for (const auto &[got, was] : {std::pair{drawn.red(), under.red()}, std::pair{drawn.green(), under.green()},
                                   std::pair{drawn.blue(), under.blue()}})
        EXPECT_NEAR(got, was * 0.2, 3.0) << look.name << " at " << inside.x() << "," << inside.y();

    // The brightest pixel of the box is the white of its text (and mark), far from its background.
    QColor brightest = drawn;
    const QRect pixels = QRectF(rect.topLeft() * dpr, rect.size() * dpr).toRect().intersected(shown.rect());
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            if (luminance(shown.pixelColor(x, y)) > luminance(brightest))
                brightest = shown.pixelColor(x, y);
    EXPECT_GE(std::min({brightest.red(), brightest.green(), brightest.blue()}), 245) << look.name;
    EXPECT_GE((luminance(brightest) + 0.05) / (luminance(drawn) + 0.05), 7.0) << look.name;

    auto *text = box->findChild<QQuickItem *>(QStringLiteral("toastMessage"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), message);
    EXPECT_EQ(text->property("color").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 16);
    auto *mark = box->findChild<QQuickItem *>(QStringLiteral("toastMark"));
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->isVisible(), *look.mark != '\0') << look.name;
    if (*look.mark) {
        EXPECT_EQ(mark->property("name").toString(), QString::fromLatin1(look.mark));
        EXPECT_EQ(mark->property("color").value<QColor>(), QColor(Qt::white));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Toasts,
                         ::testing::Values(ToastLook{"plain", shell::CustomToast::Kind::Plain, ""},
                                           ToastLook{"success", shell::CustomToast::Kind::Success, "check"},
                                           ToastLook{"failure", shell::CustomToast::Kind::Failure, "close"}),
                         [](const auto &info) { return std::string(info.param.name); });
