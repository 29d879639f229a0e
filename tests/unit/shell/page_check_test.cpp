// The page check against small scenes with one known fault each (and their sound twins), and
// the shell kit's buttons, switch and dialog frame as a person sees them.
#include "support/async_test.h"
#include "support/page_check.h"
#include "support/qml_scene.h"

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace wendro;

namespace {

using Scene = test::QmlScene;

// One row for two suites, the page check and the accessibility check: a scene as QML text and what
// the check should say about it.
struct FaultCase {
    const char *name;
    const char *qml;
    // A part of the one fault expected; empty when the scene is sound.
    const char *fault;
};

// Each row is built as a scene of its own, so a fault cannot leak from one row into the next.
class PageCheck : public ::testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(PageCheck, FindsTheFaultOfTheSceneAndNoOther)
{
    Scene scene(GetParam().qml);
    // Has to stop the test: a scene that failed to load shows nothing, and a row that expects no
    // fault could then pass without having checked anything.
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    const QStringList faults = test::pageFaults(scene.view());
    const QString expected = QString::fromUtf8(GetParam().fault);
    if (expected.isEmpty()) {
        EXPECT_EQ(faults, QStringList());
    } else {
        // Exactly one fault is asked for, so a check that reports the right fault along with a
        // false one fails too. It is an ASSERT because first() below needs a list that is not
        // empty.
        ASSERT_EQ(faults.size(), 1) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(faults.first().contains(expected)) << faults.first().toStdString();
    }
}

// Faults are matched by a part of their text, which can include the item's position in the scene.
// A title at x 10 in a card at x 10 is reported from "[20,10", and a button at x 150 in the same
// place from "[160,10". Several faulty scenes have a sound twin that differs in one point, such as
// an icon laid over a name and one placed beside it, so a rule made too broad fails on the twin.
INSTANTIATE_TEST_SUITE_P(
    Scenes, PageCheck,
    ::testing::Values(
        FaultCase{"cut_label", "Text { objectName: \"label\"; width: 40; text: \"Generate Download Link\"; elide: Text.ElideRight }",
                  "'label' \"Generate Download Link\" is cut short"},
        FaultCase{"cut_name", "BodyText { width: 40; text: \"Quarterly report.pdf\"; elide: Text.ElideRight; mayElide: true }", ""},
        FaultCase{"cut_name_beside_free_room",
                  "RowLayout { width: 300\n"
                  " BodyText { objectName: \"name\"; Layout.fillWidth: true; Layout.maximumWidth: 40; text: \"Office Lab\";"
                  "  elide: Text.ElideRight; mayElide: true }\n"
                  " Item { Layout.fillWidth: true } }",
                  "cut short with free space beside it"},
        FaultCase{"text_runs_past_its_card",
                  "ShellCard { x: 10; y: 10; width: 120; height: 60\n"
                  " BodyText { objectName: \"title\"; x: 10; width: 100; text: \"Device Groups and more words\" } }",
                  "'title' \"Device Groups and more words\" [20,10"},
        FaultCase{"control_past_its_card",
                  "ShellCard { x: 10; y: 10; width: 200; height: 100\n ShellButton { objectName: \"wide\"; x: 150; text: \"Wide\" } }",
                  "'wide' \"Wide\" [160,10"},
        FaultCase{"control_past_the_window", "ShellButton { objectName: \"save\"; x: 360; text: \"Save\" }",
                  "outside the window or its clip"},
        FaultCase{"control_cut_by_a_clip",
                  "Item { clip: true; width: 100; height: 100\n ShellButton { objectName: \"cut\"; x: 60; text: \"Cut\" } }",
                  "'cut' \"Cut\" [60,0"},
        FaultCase{"scrolled_half_out_of_view",
                  "Flickable { width: 400; height: 100; contentHeight: 400; contentY: 30; clip: true\n"
                  " ShellButton { text: \"Scrolled\"; y: 10 } }",
                  ""},
        FaultCase{"hidden_items_are_not_seen", "ShellButton { x: 380; text: \"Hidden\"; visible: false }\n"
                                               "ShellButton { x: 380; text: \"Transparent\"; opacity: 0 }",
                  ""},
        FaultCase{"control_label_on_two_lines",
                  "Button { objectName: \"two\"; width: 70; text: \"Two words\"; contentItem: Text { text: \"Two words\"; wrapMode: Text.Wrap } }",
                  "wraps onto 2 lines"},
        FaultCase{"single_line_text_on_two_lines",
                  "Text { objectName: \"count\"; width: 60; property bool singleLine: true; text: \"2 online · 5 devices total\";"
                  " wrapMode: Text.Wrap }",
                  "'count' \"2 online · 5 devices total\" wraps onto"},
        FaultCase{"disabled_looks_enabled",
                  "Button { objectName: \"plain\"; enabled: false; width: 120; height: 44; text: \"Plain\"\n"
                  " background: Rectangle { color: \"#315CE7\" }\n contentItem: Text { text: \"Plain\"; color: \"white\" } }",
                  "'plain' \"Plain\" looks the same disabled as enabled"},
        FaultCase{"disabled_by_its_parent_looks_enabled",
                  "Item { enabled: false; width: 200; height: 60\n"
                  " Button { objectName: \"inner\"; width: 120; height: 44; text: \"Inner\"\n"
                  "  background: Rectangle { color: \"#315CE7\" }\n contentItem: Text { text: \"Inner\"; color: \"white\" } } }",
                  "'inner' \"Inner\" looks the same disabled as enabled"},
        FaultCase{"icon_on_top_of_a_name",
                  "ShellCard { width: 300; height: 40\n AppIcon { objectName: \"mark\"; name: \"move_to_inbox\"; size: 26 }\n"
                  " BodyText { objectName: \"sender\"; x: 12; text: \"Office Workstation\" } }",
                  "overlaps BodyText 'sender'"},
        FaultCase{"icon_beside_a_name",
                  "ShellCard { width: 300; height: 40\n Row { spacing: 8\n AppIcon { name: \"move_to_inbox\"; size: 26 }\n"
                  "  BodyText { text: \"Office Workstation\" } } }", ""},
        FaultCase{"dialog_wider_than_the_window",
                  "Popup { objectName: \"wide-dialog\"; visible: true; x: -20; width: 440; height: 100 }",
                  "dialog"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every kind of the kit's button, enabled and disabled, with a label and as an icon: a disabled
// one looks greyed (its pixels differ from its enabled twin's), ignores a click and shows no
// hover.
TEST(ShellKit, DisabledButtonsOfEveryKindAreGreyedAndIgnoreInput)
{
    // The repeater builds one row for each kind, holding a labelled button, an icon button and a
    // switch, all disabled. Object names are made from the kind, as in "label-filled", so that the
    // test can find them. The click counter is declared in the scene itself and read back as a
    // property.
    Scene scene("Column { spacing: 6; x: 10; y: 10\n"
                " Repeater { model: [\"filled\", \"danger\", \"outlined\", \"text\"]\n"
                "  Row { required property string modelData; spacing: 6\n"
                "   ShellButton { objectName: \"label-\" + modelData; kind: modelData; text: \"Add Devices\"; iconName: \"add\"; enabled: false\n"
                "     property int clicks: 0; onClicked: clicks++ }\n"
                "   ShellButton { objectName: \"icon-\" + modelData; kind: modelData; iconName: \"refresh\"; tooltip: \"Refresh\"; enabled: false }\n"
                "   ShellSwitch { objectName: \"switch-\" + modelData; checked: modelData === \"filled\"; enabled: false } } } }",
                {420, 280});
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    // Covers the greyed look of every kind at once: the page check reports a control that looks
    // the same disabled as enabled, so an empty list means each one differs.
    EXPECT_EQ(test::pageFaults(scene.view()), QStringList());

    QQuickItem *filled = scene.item("label-filled");
    ASSERT_NE(filled, nullptr);
    EXPECT_FALSE(filled->property("hoverEnabled").toBool());
    // The button sits inside a row and a column, so its own centre has to be turned into scene
    // coordinates before the window can be clicked there.
    const QPointF centre = filled->mapToScene(QPointF(filled->width() / 2, filled->height() / 2));
    QTest::mouseClick(&scene.view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    test::drainEvents();
    // The click is delivered to the window and its events are run before the count is read, so 0
    // means that the button ignored it and not that it was still on its way.
    EXPECT_EQ(filled->property("clicks").toInt(), 0);
}

// The dialog frame is never wider than the window less its margins, padding included, and is as
// tall as its content.
TEST(ShellKit, DialogFrameFitsTheWindowAndItsContent)
{
    // Asks for more than 440 in a window 390 wide, so the limit has to take effect; with a smaller
    // wish the test would pass without it.
    Scene scene("ShellDialog { objectName: \"dialog\"; visible: true; preferredWidth: 440 + 2 * AppTheme.dialogPadding\n"
                " contentItem: Column { Text { text: \"Resume the transfer?\" } } }",
                {390, 700});
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    EXPECT_EQ(test::pageFaults(scene.view()), QStringList());
    // Looked up as a plain QObject, because a Qt Quick popup is not itself an item.
    QObject *dialog = scene.view().rootObject()->findChild<QObject *>(QStringLiteral("dialog"));
    ASSERT_NE(dialog, nullptr);
    // The margins take 32 in all, which leaves at most 358 of the 390. The dialog's own width
    // includes its padding, so the padding must fit in that too.
    EXPECT_LE(dialog->property("width").toDouble(), 390.0 - 32.0);
    // The window is 700 high and the content is one line of text, so a height under 200 shows that
    // the frame follows its content and does not fill the window.
    EXPECT_LT(dialog->property("height").toDouble(), 200.0);
}

// The guard hears a binding's type error.
TEST(QmlWarningGuard, CollectsTheTypeErrorsOfBindings)
{
    // Created before the scene, because the warning is given while the scene's bindings are first
    // evaluated.
    test::QmlWarningGuard guard;
    {
        // Reading a property of null is an error of evaluation and not of syntax. The scene
        // therefore loads and error() stays empty, and the message log is where the fault shows.
        Scene scene("property var gone: null\nText { text: parent.gone.name }");
        ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    }
    // The lines are read through the class and not through the guard object, and they are still
    // there after the scene has gone.
    const QStringList lines = test::QmlWarningGuard::lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(QStringLiteral("TypeError"))) << lines.first().toStdString();
    // The warning was wanted here, so it is taken out of the shared list and cannot be counted
    // against anything that reads the list later.
    test::QmlWarningGuard::clear();
}

// What the guard counts as a QML warning: warnings and criticals from the engine's categories,
// from a QML location or naming a QML type; nothing else.
struct WarningCase {
    // The severity is weighed before the rest: an info or debug message is not counted, even from
    // a QML category or with a QML location in its text.
    QtMsgType type;
    const char *category;
    const char *message;
    bool counted;
};
TEST(QmlWarningGuard, CountsOnlyTheWarningsOfQml)
{
    // The rows show two ways to be counted. In an engine category such as "qml", "js" or
    // "qt.qml.binding" plain text is enough; in the "default" category the text itself has to
    // point to QML, by a location or by naming a QML type. The application's own category is not
    // counted, although its row is a warning.
    const WarningCase cases[] = {
        {QtWarningMsg, "qml", "plain text", true},
        {QtWarningMsg, "js", "plain text", true},
        {QtCriticalMsg, "qt.qml.binding", "plain text", true},
        {QtWarningMsg, "default", "qrc:/Wendro/Home/views/HomeView.qml:12: TypeError", true},
        {QtWarningMsg, "default", "file:///tmp/page.qml:3:5: Unable to assign", true},
        {QtWarningMsg, "default", "QML Image: Cannot open: missing.png", true},
        {QtWarningMsg, "wendro.transfer", "[Transfer:App] refused reason=busy", false},
        {QtInfoMsg, "qml", "qrc:/Wendro/Home/views/HomeView.qml:12: info", false},
        {QtDebugMsg, "js", "console.log", false},
    };
    for (const WarningCase &c : cases) {
        // File, line and function are left empty, so the answer can rest only on the severity, the
        // category and the message.
        const QMessageLogContext context(nullptr, 0, nullptr, c.category);
        EXPECT_EQ(test::QmlWarningGuard::isQmlWarning(c.type, context, QString::fromLatin1(c.message)), c.counted)
            << c.category << ": " << c.message;
    }
}

// The brand mark is drawn in the first frame the window shows, not once a later load ends.
TEST(ShellKit, BrandMarkIsThereInTheFirstFrame)
{
    Scene scene("BrandMark { objectName: \"mark\"; x: 10; y: 10; edge: 34 }", {120, 80});
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    // Grabbed straight after the load, with no draining of events in the test in between; waiting
    // here would also let a mark that loads late pass.
    const QImage frame = scene.view().grabWindow();
    // The grabbed image is measured in device pixels and the scene in logical ones, so the
    // coordinates below are scaled. At a ratio of 2, the range from 14 to 40 becomes 28 to 80.
    const double ratio = scene.view().devicePixelRatio();
    QSet<QRgb> colours;
    // The mark covers 10 to 44 in both directions. Sampling from 14 to 40 keeps about 4 inside
    // each edge, so the colours of the page around it are not counted.
    for (int y = int(14 * ratio); y < int(40 * ratio); ++y)
        for (int x = int(14 * ratio); x < int(40 * ratio); ++x)
            colours.insert(frame.pixel(x, y));
    // A blank square has a single colour, while a drawn mark brings several, along with the blends
    // along its edges.
    EXPECT_GT(colours.size(), 8) << "a blank square where the mark should be";
}

namespace {

// A suite of its own over the same row type, so that a scene is read by only one of the two
// checks.
class AccessibilityCheck : public ::testing::TestWithParam<FaultCase> {};

} // namespace

// The read of the accessibility tree against scenes with one thing a screen reader is told
// wrongly, and their sound twins. The kit's controls, the dialog frame and the tiles report
// what they draw.
TEST_P(AccessibilityCheck, FindsTheFaultOfTheSceneAndNoOther)
{
    // Called before the scene is built, in every case. The disabled rows expect no fault with it
    // in place, which means that their disabled state reaches the accessibility tree.
    shell::installAccessibleEnabledState();
    Scene scene(GetParam().qml);
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    const QStringList faults = test::accessibilityFaults(scene.view());
    const QString expected = QString::fromUtf8(GetParam().fault);
    if (expected.isEmpty()) {
        EXPECT_EQ(faults, QStringList());
    } else {
        // As in the page check, one fault and no more, so a scene has to be sound in every other
        // respect, its names included.
        ASSERT_EQ(faults.size(), 1) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(faults.first().contains(expected)) << faults.first().toStdString();
    }
}

// The rows build on each other. The tile is wrong first for not saying that it can be selected,
// then for saying so while being reported as not selected, and the kit's own tile is right. The
// language rows tell a name from a sentence: a Chinese word inside a device name is accepted on an
// English page, but full-width punctuation is not, and an English message is a fault where the
// visible texts are Chinese.
INSTANTIATE_TEST_SUITE_P(
    Scenes, AccessibilityCheck,
    ::testing::Values(
        FaultCase{"disabled_kit_button", "ShellButton { objectName: \"send\"; text: \"Send Text\"; enabled: false }", ""},
        FaultCase{"disabled_by_its_parent",
                  "Item { enabled: false; width: 200; height: 60\n ShellButton { objectName: \"add\"; text: \"Add\" } }", ""},
        FaultCase{"disabled_tappable_card",
                  "Item { objectName: \"card\"; enabled: false; width: 200; height: 60\n"
                  " Accessible.role: Accessible.Button; Accessible.name: \"Office PC\" }",
                  ""},
        FaultCase{"unnamed_icon_button", "ShellButton { objectName: \"bare\"; iconName: \"refresh\" }", "button 'bare' has no name"},
        FaultCase{"named_icon_button", "ShellButton { objectName: \"refresh\"; iconName: \"refresh\"; tooltip: \"Refresh\" }", ""},
        FaultCase{"selected_tile_without_its_state",
                  "AbstractButton { objectName: \"tile\"; width: 100; height: 40; property bool selected: true\n"
                  " Accessible.role: Accessible.Button; Accessible.name: \"Office\" }",
                  "'tile' does not report that it can be selected"},
        FaultCase{"selected_tile_reported_not_selected",
                  "AbstractButton { objectName: \"tile\"; width: 100; height: 40; property bool selected: true\n"
                  " Accessible.role: Accessible.Button; Accessible.name: \"Office\"; Accessible.selectable: true }",
                  "'tile' is drawn selected but reported not selected"},
        FaultCase{"nav_tile", "NavTile { objectName: \"tile\"; width: 200; label: \"Home\"; iconName: \"home\"; selected: true }", ""},
        FaultCase{"untitled_dialog",
                  "ShellDialog { objectName: \"box\"; visible: true; width: 200; height: 100\n BodyText { text: \"Hello\" } }",
                  "dialog QQuickPopupItem has no name"},
        FaultCase{"titled_dialog",
                  "ShellDialog { visible: true; title: \"Add Devices\"; width: 200; height: 100\n BodyText { text: \"Hello\" } }", ""},
        FaultCase{"full_width_comma_in_english",
                  "ShellButton { objectName: \"peer\"; text: \"Office PC\"; Accessible.name: \"Office PC，Ready\" }",
                  "is read as \"Office PC，Ready\" on an English page"},
        FaultCase{"chinese_device_name_in_english",
                  "ShellButton { objectName: \"peer\"; text: \"Beta 的 MacBook Pro, Ready\" }", ""},
        FaultCase{"english_message_on_a_chinese_page",
                  "Column { BodyText { text: \"设备\" } BodyText { text: \"局域网\" }\n"
                  " ShellButton { objectName: \"open\"; text: \"打开\"; Accessible.name: \"Open Device Transfer\" } }",
                  "is read as \"Open Device Transfer\" on a Chinese page"}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// Relative luminance as the WCAG contrast rules define it, from 0 for black to 1 for white. Alpha
// is ignored, so a translucent colour has to be blended onto its background first.
double luminance(const QColor &c)
{
    // Undoes the sRGB curve, because light adds up linearly and the stored values do not; very
    // dark values lie on the straight part of the curve.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the arguments does not matter, as the lighter colour goes on top. Equal colours
// give 1, and black on white gives 1.05 / 0.05 = 21, the highest value possible.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` at `alpha` over `bottom`.
QColor over(const QColor &top, double alpha, const QColor &bottom)
{
    // Blends each channel by itself and returns an opaque colour. Only the alpha passed in counts,
    // not the one `top` carries: black at 0.12 over white gives 0.88 in each channel.
    return QColor::fromRgbF(float(top.redF() * alpha + bottom.redF() * (1 - alpha)), float(top.greenF() * alpha + bottom.greenF() * (1 - alpha)),
                            float(top.blueF() * alpha + bottom.blueF() * (1 - alpha)));
}

} // namespace

// Every text colour of the theme reads at 4.5:1 or better on each background it is drawn on:
// its container, the white surface, the page background and a light tint of itself.
TEST(ThemeContrast, EveryTextColourReadsOnItsBackgrounds)
{
    // The theme is a QML object, so the scene holds it in a property of its root, from where C++
    // can read its colours by name.
    Scene scene("property var theme: AppTheme");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    auto *theme = qvariant_cast<QObject *>(scene.view().rootObject()->property("theme"));
    ASSERT_NE(theme, nullptr);
    auto colour = [&](const char *role) {
        const QColor c = theme->property(role).value<QColor>();
        // A role that is misspelt or has been removed yields an invalid colour, which could still
        // be measured and even pass. Naming the role here makes that visible.
        EXPECT_TRUE(c.isValid()) << role;
        return c;
    };
    struct Pair {
        const char *text;
        const char *background;
        // The tint is made from the text colour itself, so a strong one brings the background
        // closer to the text and lowers the contrast.
        double tint; // > 0: the background is the text colour at this alpha over the background
    };
    // Holds the combinations to be checked, not every possible one, so a new place for a text
    // colour needs a row of its own. The same pair can appear twice: "success" on "surface" is
    // measured plain and again on its own 12 % tint, where the contrast is lower.
    const Pair pairs[] = {
        {"textOnSurface", "surface", 0},         {"textOnSurface", "pageBackground", 0},
        {"textOnSurfaceVariant", "surface", 0},  {"textOnSurfaceVariant", "pageBackground", 0},
        {"textOnSurfaceVariant", "neutralContainer", 0},
        {"primary", "surface", 0},               {"primary", "primaryContainer", 0},
        {"textOnPrimaryContainer", "primaryContainer", 0},
        {"textOnSecondaryContainer", "secondaryContainer", 0}, {"textOnSecondaryContainer", "surface", 0},
        {"textOnErrorContainer", "errorContainer", 0}, {"error", "surface", 0},
        {"success", "successContainer", 0},      {"success", "surface", 0},      {"success", "pageBackground", 0},
        {"success", "surface", 0.12},
        {"warning", "warningContainer", 0},      {"warning", "surface", 0},      {"warning", "pageBackground", 0},
        {"warning", "surface", 0.12},
        // The link-sharing download chips: their colour on its 12 % tint, on the white card.
        {"primary", "surface", 0.12},            {"textOnSurfaceVariant", "surface", 0.12},
        {"textOnPrimary", "primary", 0},         {"textOnError", "error", 0},
        {"navText", "navBackground", 0},         {"navText", "navSelected", 0},  {"navMutedText", "navBackground", 0},
    };
    for (const Pair &pair : pairs) {
        const QColor text = colour(pair.text);
        QColor background = colour(pair.background);
        // The text colour stays as it is; only the background is replaced by the blend, before the
        // contrast is taken.
        if (pair.tint > 0)
            background = over(text, pair.tint, background);
        // 4.5 is the WCAG AA minimum for text of normal size. The check is an EXPECT, so one run
        // lists every pair that falls short.
        EXPECT_GE(contrast(text, background), 4.5)
            << pair.text << " " << text.name().toStdString() << " on " << pair.background << (pair.tint > 0 ? " tinted" : "") << " "
            << background.name().toStdString() << ": " << contrast(text, background);
    }
}

// Every state of the device-transfer page's status chip reads at 4.5:1 or better: its label on
// its own background over the page, for every stage with and without content, with and without
// devices, each failure and cancellation; and every tone of the kit's badge.
TEST(ThemeContrast, EveryStateChipReads)
{
    // The chip belongs to another module and is loaded by its address, while the badge comes from
    // the kit and can be written directly.
    Scene scene("property var theme: AppTheme\n"
                "Loader { objectName: \"chipLoader\"; source: \"qrc:/Wendro/PeerTransfer/widgets/TransferStatusChip.qml\" }\n"
                "ShellBadge { objectName: \"badge\"; y: 60; text: \"Badge\" }");
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    auto *theme = qvariant_cast<QObject *>(scene.view().rootObject()->property("theme"));
    ASSERT_NE(theme, nullptr);
    const QColor page = theme->property("pageBackground").value<QColor>();
    auto *loader = scene.item("chipLoader");
    ASSERT_NE(loader, nullptr);
    // The loader's item is null when the file could not be loaded, so the cast result is checked
    // before any property is set on it.
    auto *chip = qvariant_cast<QQuickItem *>(loader->property("item"));
    ASSERT_NE(chip, nullptr) << "the chip did not load";
    QQuickItem *label = nullptr;
    // Finds the label by its object name among all items below the chip, so the test does not
    // depend on how deep it is nested.
    for (QQuickItem *item : chip->findChildren<QQuickItem *>()) {
        if (item->objectName() == QLatin1String("transfer-status-label"))
            label = item;
    }
    ASSERT_NE(label, nullptr);
    // The colour drawn: `top` with its own alpha over `bottom`.
    auto drawn = [](const QColor &top, const QColor &bottom) { return over(top, top.alphaF(), bottom); };

    // Counted by hand to show that the loops really ran; a test made only of EXPECTs inside loops
    // would pass if a list became empty.
    int states = 0;
    for (const char *stage : {"idle", "connecting", "waiting", "transferring", "verifying", "committing", "completed", "failed", "cancelled"}) {
        for (const bool content : {false, true}) {
            for (const int peers : {0, 2}) {
                // Every combination is tried, even those that make little sense together, such as
                // "completed" with a failure code, so the chip needs a readable colour whatever
                // order its properties change in.
                for (const char *failure : {"", "offer_declined", "offer_expired"}) {
                    for (const bool byPeer : {false, true}) {
                        // The same chip is used throughout, so all five properties are set each
                        // time and nothing is left over from the state before. No events are run
                        // before the colours are read, so they have to follow the properties at
                        // once.
                        chip->setProperty("stage", QString::fromLatin1(stage));
                        chip->setProperty("hasContent", content);
                        chip->setProperty("peerCount", peers);
                        chip->setProperty("failureCode", QString::fromLatin1(failure));
                        chip->setProperty("cancelledByPeer", byPeer);
                        // Built from the bottom up: first the chip over the page, then the label
                        // over that result, since a translucent label shows the blended chip
                        // beneath it.
                        const QColor background = drawn(chip->property("color").value<QColor>(), page);
                        const QColor text = drawn(label->property("color").value<QColor>(), background);
                        ++states;
                        EXPECT_GE(contrast(text, background), 4.5)
                            << stage << (content ? " with content" : " without content") << ", " << peers << " devices "
                            << failure << (byPeer ? " by the other device" : "") << ": \""
                            << label->property("text").toString().toStdString() << "\" " << text.name().toStdString() << " on "
                            << background.name().toStdString() << " is " << contrast(text, background);
                    }
                }
            }
        }
    }
    // 9 stages, 2 for content, 2 device counts, 3 failure codes and 2 for who cancelled make 216
    // states. Adding a value to one of the loops means changing its factor here.
    EXPECT_EQ(states, 9 * 2 * 2 * 3 * 2);

    auto *badge = scene.item("badge");
    ASSERT_NE(badge, nullptr);
    // The badge takes a tone and derives its colours from it. Its background is blended over the
    // page like the chip's, while the foreground is measured as it is given.
    for (const char *tone : {"primary", "success", "warning", "danger", "neutral"}) {
        badge->setProperty("tone", QString::fromLatin1(tone));
        const QColor background = drawn(badge->property("color").value<QColor>(), page);
        const QColor text = badge->property("foreground").value<QColor>();
        EXPECT_GE(contrast(text, background), 4.5) << "badge " << tone << ": " << text.name().toStdString() << " on "
                                                   << background.name().toStdString() << " is " << contrast(text, background);
    }
}
