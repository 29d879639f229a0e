/*
 * Checks the shell's navigation rules by calling them directly, with no page or window built: the
 * order of the entries, the entries a route highlights, its icon and the transition its page gets.
 * The larger checks are tables, in which a plain struct holds one row, a TestWithParam class hands
 * it over and one TEST_P body turns its narrow strings into QString and compares the results. Each
 * row carries its own input, so no row needs another to have run first.
 */
#include "shell/app_navigation.h"
#include "shell/app_route.h"

#include <gtest/gtest.h>

using namespace wendro::shell;

TEST(Navigation, EntriesComeInTheirOrder)
{
    // The routes are compared as one whole list, so a missing, extra or swapped entry fails. The
    // order matters beyond looks: the bottom bar's indexes in the Selection table count along it,
    // which makes "/history" index 3.
    std::vector<QString> primary;
    for (const auto &item : primaryNavigationItems())
        primary.push_back(item.route);
    EXPECT_EQ(primary, (std::vector<QString>{QStringLiteral("/home"), QStringLiteral("/peer-transfer"),
                                             QStringLiteral("/lan-share"), QStringLiteral("/history")}));
    std::vector<QString> tools;
    // Tools are compared by the text key of their label, not by their route; their routes are
    // exercised in the Selection table.
    for (const auto &item : toolNavigationItems())
        tools.push_back(navigationLabelKey(item.navigationLabel));
    EXPECT_EQ(tools, (std::vector<QString>{QStringLiteral("shellNavNetworkDiagnostics"),
                                           QStringLiteral("shellNavPrivacyPermissions"), QStringLiteral("shellNavLanguage")}));
}

struct PrimaryCase {
    const char *route;
    bool primary;
};
class PrimaryRoute : public ::testing::TestWithParam<PrimaryCase> {};
TEST_P(PrimaryRoute, ComparesTheExactText)
{
    // The match neither folds case nor drops a trailing slash: "/home" is primary, while "/HOME"
    // and "/home/" are not. The empty route is a valid question too and answers false.
    EXPECT_EQ(isPrimaryNavigationRoute(QString::fromUtf8(GetParam().route)), GetParam().primary);
}
INSTANTIATE_TEST_SUITE_P(Table, PrimaryRoute,
                         ::testing::Values(PrimaryCase{"/home", true}, PrimaryCase{"/peer-transfer", true},
                                           PrimaryCase{"/lan-share", true}, PrimaryCase{"/history", true},
                                           PrimaryCase{"/home/", false}, PrimaryCase{"/HOME", false},
                                           PrimaryCase{"/not-found", false}, PrimaryCase{"/language", false},
                                           PrimaryCase{"", false}));

// Which entries a page highlights: the bottom bar's index, the side panel's tool tile and
// primary tile. An empty selected route stands for "none".
struct SelectionCase {
    const char *current;
    const char *selected;
    // Zero-based, with no value for "none": a route that matches no primary entry still expects 0.
    int bottomIndex;
    const char *sideTool;    // "" for none
    const char *sidePrimary; // "" for none
};
class Selection : public ::testing::TestWithParam<SelectionCase> {};
TEST_P(Selection, HighlightsTheRightEntries)
{
    const auto &c = GetParam();
    const QString current = QString::fromUtf8(c.current);
    // The first character decides: an empty string becomes nullopt, which is a different input
    // from an optional holding an empty route.
    const std::optional<QString> selected =
        *c.selected ? std::optional<QString>(QString::fromUtf8(c.selected)) : std::nullopt;
    EXPECT_EQ(NavigationSelection::selectedIndex(current, selected), c.bottomIndex);
    EXPECT_EQ(NavigationSelection::selectedToolRoute(current).value_or(QString()), QString::fromUtf8(c.sideTool));
    // A lit tool tile leaves the primary tiles unlit. "/language" with "/home" selected gives
    // index 0 in the bottom bar and "/language" as the tool, but no primary tile at the side.
    EXPECT_EQ(NavigationSelection::selectedPrimaryRoute(current, selected).value_or(QString()),
              QString::fromUtf8(c.sidePrimary));
}
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(SelectionCase{"/home", "", 0, "", "/home"},
                      SelectionCase{"/peer-transfer", "", 1, "", "/peer-transfer"},
                      SelectionCase{"/lan-share", "", 2, "", "/lan-share"},
                      SelectionCase{"/history", "", 3, "", "/history"},
                      // Device groups highlight Device Transfer in both layouts.
                      SelectionCase{"/device-groups", "/peer-transfer", 1, "", "/peer-transfer"},
                      // Tool pages: the tool tile in the side panel, Home in the bottom bar.
                      SelectionCase{"/language", "/home", 0, "/language", ""},
                      SelectionCase{"/permissions", "/home", 0, "/permissions", ""},
                      SelectionCase{"/network", "/home", 0, "/network", ""},
                      // Not primary and nothing selected: Home in the bottom bar, nothing at the side.
                      SelectionCase{"/somewhere", "", 0, "", ""},
                      SelectionCase{"/not-found", "/nowhere", 0, "", ""}));

TEST(Navigation, SelectedIconsFillHomeAndPrivacyAndFallBackToACircle)
{
    EXPECT_EQ(selectedIcon(QStringLiteral("/home")), QStringLiteral("home"));
    EXPECT_EQ(selectedIcon(QStringLiteral("/permissions")), QStringLiteral("privacy_tip"));
    EXPECT_EQ(selectedIcon(QStringLiteral("/lan-share")), QStringLiteral("qr_code_2"));
    // "/device-groups" is a route with no filled icon of its own, so it shows the fallback.
    EXPECT_EQ(selectedIcon(QStringLiteral("/device-groups")), QStringLiteral("circle"));
}

// The transition the middleware gives a page, by window width and route.
struct TransitionCase {
    std::optional<double> width; // none: no navigator context
    const char *route;
    const char *expected; // "fade", "none" or "default"
};
class Transition : public ::testing::TestWithParam<TransitionCase> {};
TEST_P(Transition, IsChosenByWidthAndRoute)
{
    const auto &c = GetParam();
    AdaptivePageTransitionMiddleware middleware;
    AppRoute page{QString::fromUtf8(c.route), QStringLiteral("qrc:/page.qml"), {}, {}, {}};
    std::optional<NavigatorContext> context;
    // Without a width the context itself stays empty, which is not the same as a window of width
    // 0.
    if (c.width)
        context = NavigatorContext{*c.width};
    const auto result = middleware.onPageCalled(page, context);
    ASSERT_TRUE(result.has_value());
    // The middleware may only fill in the transition; the name and the address must come back as
    // they went in.
    EXPECT_EQ(result->name, page.name);
    EXPECT_EQ(result->pageUrl, page.pageUrl);
    // Held as std::string so that the comparisons below look at the text and not at pointers.
    const std::string expected = c.expected;
    if (expected == "default") {
        // "default" means that no transition is set at all, whereas "none" is a transition that is
        // present, of kind none and lasting 0.
        EXPECT_FALSE(result->transition.has_value());
    } else if (expected == "fade") {
        ASSERT_TRUE(result->transition.has_value());
        EXPECT_EQ(*result->transition, (PageTransition{PageTransition::Kind::fadeIn, 140, QEasingCurve::OutCubic, false}));
    } else {
        ASSERT_TRUE(result->transition.has_value());
        EXPECT_EQ(*result->transition, (PageTransition{PageTransition::Kind::none, 0, QEasingCurve::Linear, false}));
    }
}
// The limit is 960 and belongs to the wide side: 960.0 fades on any route listed, 959.9 does not.
// Below it the primary routes change with no transition and the others keep the default, so
// "/home/" at 800 gets the default because it is not exactly a primary route.
INSTANTIATE_TEST_SUITE_P(
    Table, Transition,
    ::testing::Values(TransitionCase{960.0, "/home", "fade"}, TransitionCase{960.0, "/language", "fade"},
                      TransitionCase{1280.0, "/device-groups", "fade"}, TransitionCase{959.9, "/home", "none"},
                      TransitionCase{959.9, "/history", "none"}, TransitionCase{400.0, "/lan-share", "none"},
                      TransitionCase{959.9, "/language", "default"}, TransitionCase{800.0, "/permissions", "default"},
                      TransitionCase{800.0, "/network", "default"}, TransitionCase{800.0, "/device-groups", "default"},
                      TransitionCase{800.0, "/home/", "default"},
                      TransitionCase{std::nullopt, "/home", "default"}));

TEST(Transition, NoPageGivesNoPage)
{
    AdaptivePageTransitionMiddleware middleware;
    // The width is one at which a page would fade, so the empty result comes from the missing page
    // alone.
    EXPECT_FALSE(middleware.onPageCalled(std::nullopt, NavigatorContext{1280}).has_value());
}
