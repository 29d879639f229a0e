/*
 * Drives the shared navigator through replacing, pushing and going back, and checks its stack, the
 * signals it sends to the page stack and the life of the page controllers. A route's binding
 * registers a lazy factory, the page's lookup makes the controller, and leaving the route closes
 * it; counters in the fixture record each step. Closing is asynchronous, so the tests drain the
 * events before they read those counters. The toast tests at the end work on another shared
 * instance and start from init() for that reason.
 */
#include "shell/app_navigator.h"
#include "shell/custom_toast.h"

#include "support/async_test.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace wendro;
using namespace wendro::shell;

namespace {

// A page controller that counts how many instances are alive and were closed.
struct Counters {
    // Counted when a controller is constructed, so it stays 0 while a binding has only registered
    // its factory.
    int made = 0;
    // Kept apart from destroyed, because a controller can be closed and still be held by a page
    // that is leaving.
    int closed = 0;
    int destroyed = 0;
};

// The tag has no use inside the class; it makes each instantiation a type of its own, so that the
// registry, which is asked by type, can tell the two controllers apart.
template<int Tag>
class FakeController : public core::LifecycleService {
public:
    explicit FakeController(Counters &counters) : _counters(counters) { ++_counters.made; }
    ~FakeController() override { ++_counters.destroyed; }
    // A coroutine that finishes without waiting for anything: the count goes up as soon as its
    // body runs.
    QCoro::Task<void> onClose() override
    {
        ++_counters.closed;
        co_return;
    }

private:
    // A reference to the fixture's counters, so that the numbers can still be read once the
    // controller is gone.
    Counters &_counters;
};
using HomeLike = FakeController<1>;
using PrivacyLike = FakeController<2>;

class NavigatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One middleware object is shared by the four known routes. The not-found route below is
        // given none, which is why it keeps the default transition at any width.
        auto middleware = std::make_shared<AdaptivePageTransitionMiddleware>();
        std::vector<std::shared_ptr<AdaptivePageTransitionMiddleware>> m{middleware};
        auto homeBinding = [this](core::ServiceRegistry &registry, const QString &route) {
            // Counts the runs of the binding itself, apart from the controllers made: the factory
            // registered next runs only when a page looks its controller up.
            ++homeBindings;
            registry.lazyPut<HomeLike>([this] { return std::make_shared<HomeLike>(home); }, route);
        };
        auto privacyBinding = [this](core::ServiceRegistry &registry, const QString &route) {
            registry.lazyPut<PrivacyLike>([this] { return std::make_shared<PrivacyLike>(privacy); }, route);
        };
        std::vector<AppRoute> routes{
            {QStringLiteral("/home"), QStringLiteral("qrc:/home.qml"), homeBinding, m, {}},
            {QStringLiteral("/permissions"), QStringLiteral("qrc:/privacy.qml"), privacyBinding, m, {}},
            {QStringLiteral("/device-groups"), QStringLiteral("qrc:/groups.qml"), {}, m, {}},
            {QStringLiteral("/history"), QStringLiteral("qrc:/history.qml"), {}, m, {}},
        };
        // The navigator outlives each test, so it is configured again here with this fixture's
        // routes and registry. The second argument is the page for unknown names; it shares the
        // home page's address and binding under a name of its own.
        navigator().configure(std::move(routes),
                              AppRoute{QStringLiteral("/not-found"), QStringLiteral("qrc:/home.qml"), homeBinding, {}, {}},
                              &registry);
    }

    // One instance serves the whole test program, so what a test needs of it, such as the window
    // width, is set in that test.
    static AppNavigator &navigator() { return AppNavigator::instance(); }

    // The page looks its controller up when it is built.
    void buildHomePage() { registry.find<HomeLike>(); }
    // The result is dropped on purpose; the lookup is made for its effect, which is to run the
    // lazy factory.
    void buildPrivacyPage() { registry.find<PrivacyLike>(); }

    core::ServiceRegistry registry;
    Counters home;
    Counters privacy;
    int homeBindings = 0;
};

} // namespace

TEST_F(NavigatorTest, ReplacingTheStackKeepsOnlyTheNewRouteAndReleasesTheOldControllers)
{
    navigator().offAllNamed(QStringLiteral("/permissions"));
    buildPrivacyPage();
    EXPECT_EQ(privacy.made, 1);
    navigator().offAllNamed(QStringLiteral("/history"));
    // The old controller is closed through a coroutine, so the pending events have to run before
    // its counters and registration are read.
    test::drainEvents();
    EXPECT_EQ(navigator().stack(), QStringList{QStringLiteral("/history")});
    EXPECT_EQ(privacy.closed, 1);
    EXPECT_FALSE(registry.isRegistered<PrivacyLike>());

    // Entering the privacy page again makes a new controller.
    navigator().offAllNamed(QStringLiteral("/permissions"));
    buildPrivacyPage();
    // A second construction shows that the closed controller was not handed out again.
    EXPECT_EQ(privacy.made, 2);
}

TEST_F(NavigatorTest, EnteringTheShownRouteAgainRunsItsBindingWithAFreshController)
{
    navigator().offAllNamed(QStringLiteral("/home"));
    buildHomePage();
    navigator().offAllNamed(QStringLiteral("/home"));
    // Draining here lets the first controller finish closing before the page looks up the new one
    // under the same type and route.
    test::drainEvents();
    buildHomePage();
    // Entering the shown route is not skipped: the binding runs twice and two controllers are
    // made, yet the stack holds one page.
    EXPECT_EQ(homeBindings, 2);
    EXPECT_EQ(home.made, 2);
    EXPECT_EQ(home.closed, 1);
    EXPECT_TRUE(registry.isRegistered<HomeLike>());
    EXPECT_EQ(navigator().depth(), 1);
}

TEST_F(NavigatorTest, APushedPageGoesBackToThePageBelowWhichKeepsItsController)
{
    navigator().offAllNamed(QStringLiteral("/permissions"));
    buildPrivacyPage();
    navigator().toNamed(QStringLiteral("/device-groups"));
    EXPECT_EQ(navigator().stack(), (QStringList{QStringLiteral("/permissions"), QStringLiteral("/device-groups")}));
    EXPECT_TRUE(navigator().canGoBack());
    test::drainEvents();
    // A push covers the page below without closing it, even after the events have run.
    EXPECT_EQ(privacy.closed, 0);

    navigator().back();
    test::drainEvents();
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/permissions"));
    EXPECT_FALSE(navigator().canGoBack());
    EXPECT_EQ(privacy.closed, 0);
    // Still one construction: going back shows the page with the controller it had before the
    // push.
    EXPECT_EQ(privacy.made, 1);

    // Back on the only page does nothing.
    navigator().back();
    EXPECT_EQ(navigator().depth(), 1);
}

// The page stack tells the navigator the page it made; a page leaving (through its exit
// transition) keeps its controller until the page itself is gone, replaced or popped.
TEST_F(NavigatorTest, ALeavingPageKeepsItsControllerUntilThePageIsGone)
{
    std::vector<std::unique_ptr<QObject>> pages;
    // Ties the connection to this test. The lambda refers to local variables and the navigator
    // lives on, so the connection has to end with the scope; declared after the pages, this object
    // is destroyed before them.
    QObject context;
    QObject::connect(&navigator(), &AppNavigator::pageRequested, &context,
                     [&](AppNavigator::Operation operation, const QString &, const QString &, AppNavigator::Transition, int,
                         QObject *) {
                         // A pop brings back a page that already exists, so no new one is made or
                         // reported.
                         if (operation == AppNavigator::Operation::Pop)
                             return;
                         pages.push_back(std::make_unique<QObject>());
                         // Tells the navigator which object is the page of the route just entered;
                         // the controller's life then follows that object.
                         navigator().pageShown(pages.back().get());
                     });
    const std::vector<std::pair<const char *, std::function<void()>>> leaves{
        {"replaced", [] { navigator().offAllNamed(QStringLiteral("/history")); }},
        {"popped", [] { navigator().back(); }},
    };
    for (const auto &[name, leave] : leaves) {
        SCOPED_TRACE(name);
        // Resets the numbers in place, so references to the counters stay valid from one round to
        // the next.
        privacy = {};
        pages.clear();
        // Puts a page underneath first, so that back() has somewhere to go in the "popped" round.
        navigator().offAllNamed(QStringLiteral("/history"));
        navigator().toNamed(QStringLiteral("/permissions"));
        buildPrivacyPage();
        // Remembered before leaving, because a replacement adds a newer page at the end of the
        // list.
        QObject *privacyPage = pages.back().get();
        leave();
        test::drainEvents();
        EXPECT_EQ(privacy.closed, 1);
        EXPECT_FALSE(registry.isRegistered<PrivacyLike>());
        // Closed and unregistered, but not yet destroyed: the three states are told apart here.
        EXPECT_EQ(privacy.destroyed, 0) << "the page still shows it";
        // Destroys only the page that left and keeps the others, so the controller's destruction
        // can be put down to that page.
        std::erase_if(pages, [&](const auto &page) { return page.get() == privacyPage; });
        test::drainEvents();
        EXPECT_EQ(privacy.destroyed, 1);
    }
}

TEST_F(NavigatorTest, AnUnknownNameShowsTheHomePageAsNotFoundWithTheDefaultTransition)
{
    // Wide enough for a configured route to fade, so the "default" seen below comes from the
    // not-found route having no middleware.
    navigator().setWindowWidth(1280);
    QSignalSpy spy(&navigator(), &AppNavigator::pageRequested);
    navigator().offAllNamed(QStringLiteral("/nowhere"));
    ASSERT_EQ(spy.count(), 1);
    // The signal's arguments are, in order, the operation, the page address, the route name, the
    // transition, its duration and an object.
    EXPECT_EQ(spy.at(0).at(1).toString(), QStringLiteral("qrc:/home.qml"));
    EXPECT_EQ(spy.at(0).at(2).toString(), QStringLiteral("/not-found"));
    EXPECT_EQ(spy.at(0).at(3).toString(), QStringLiteral("default"));
    EXPECT_EQ(navigator().currentRoute(), QStringLiteral("/not-found"));
    EXPECT_EQ(homeBindings, 1);
}

TEST_F(NavigatorTest, ThePageStackIsToldEachOperationWithItsTransition)
{
    QSignalSpy spy(&navigator(), &AppNavigator::pageRequested);
    navigator().setWindowWidth(800);
    navigator().offAllNamed(QStringLiteral("/home"));
    navigator().offAllNamed(QStringLiteral("/permissions"));
    navigator().toNamed(QStringLiteral("/device-groups"));
    navigator().back();
    navigator().setWindowWidth(960);
    navigator().offAllNamed(QStringLiteral("/history"));
    // Five navigations give five signals; the two changes of width in between send none.
    ASSERT_EQ(spy.count(), 5);
    auto row = [&](int i) {
        return QStringList{spy.at(i).at(0).toString(), spy.at(i).at(2).toString(), spy.at(i).at(3).toString()};
    };
    EXPECT_EQ(row(0), (QStringList{QStringLiteral("replaceAll"), QStringLiteral("/home"), QStringLiteral("none")}));
    EXPECT_EQ(row(1), (QStringList{QStringLiteral("replaceAll"), QStringLiteral("/permissions"), QStringLiteral("default")}));
    EXPECT_EQ(row(2), (QStringList{QStringLiteral("push"), QStringLiteral("/device-groups"), QStringLiteral("default")}));
    // A pop reverses the transition of the page that leaves and names the page shown next.
    EXPECT_EQ(row(3), (QStringList{QStringLiteral("pop"), QStringLiteral("/permissions"), QStringLiteral("default")}));
    EXPECT_EQ(row(4), (QStringList{QStringLiteral("replaceAll"), QStringLiteral("/history"), QStringLiteral("fade")}));
    // Argument 4 is the duration in milliseconds, the same 140 the middleware sets for a fade.
    EXPECT_EQ(spy.at(4).at(4).toInt(), 140);
}

// The display duration a toast gets, after each sequence of calls.
struct ToastCase {
    const char *name;
    std::vector<char> calls; // i: init, t: text, s: success, f: fail
    int durationMs;
    CustomToast::Kind kind;
};
class ToastDuration : public ::testing::TestWithParam<ToastCase> {};
// Shows how the duration carries over between toasts: init() leads to 2500, a plain text sets
// 2000, and a success or failure takes whatever is in force. So i, t, s ends at 2000, while i, t,
// i, s is back at 2500.
TEST_P(ToastDuration, FollowsTheSharedSetting)
{
    for (char call : GetParam().calls) {
        switch (call) {
        case 'i': CustomToast::init(); break;
        case 't': CustomToast::text(QStringLiteral("plain")); break;
        case 's': CustomToast::success(QStringLiteral("ok")); break;
        case 'f': CustomToast::fail(QStringLiteral("failed")); break;
        }
    }
    EXPECT_EQ(CustomToast::instance().displayDurationMs(), GetParam().durationMs);
    EXPECT_EQ(CustomToast::instance().kind(), GetParam().kind);
    EXPECT_TRUE(CustomToast::instance().showing());
}
INSTANTIATE_TEST_SUITE_P(
    Table, ToastDuration,
    ::testing::Values(ToastCase{"SuccessAfterStart", {'i', 's'}, 2500, CustomToast::Kind::Success},
                      ToastCase{"FailAfterStart", {'i', 'f'}, 2500, CustomToast::Kind::Failure},
                      ToastCase{"Plain", {'i', 't'}, 2000, CustomToast::Kind::Plain},
                      ToastCase{"SuccessAfterPlain", {'i', 't', 's'}, 2000, CustomToast::Kind::Success},
                      ToastCase{"SuccessAfterLanguageChange", {'i', 't', 'i', 's'}, 2500, CustomToast::Kind::Success}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Toast, ANewToastReplacesTheOldAndOnlyTheCurrentOneIsDismissed)
{
    CustomToast::init();
    CustomToast::text(QStringLiteral("first"));
    // The generation names one toast, so that a late request to dismiss it can be told from one
    // meant for its successor.
    const int first = CustomToast::instance().generation();
    CustomToast::fail(QStringLiteral("second"));
    EXPECT_EQ(CustomToast::instance().message(), QStringLiteral("second"));
    // The first toast has already been replaced, so its number must not take the second one down.
    CustomToast::instance().dismiss(first);
    EXPECT_TRUE(CustomToast::instance().showing());
    CustomToast::instance().dismiss(CustomToast::instance().generation());
    EXPECT_FALSE(CustomToast::instance().showing());
}
