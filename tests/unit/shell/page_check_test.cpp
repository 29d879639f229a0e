// The page check against small scenes with one known fault each (and their sound twins), and
// the shell kit's buttons, switch and dialog frame as a person sees them.
#include "support/async_test.h"
#include "support/page_check.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace wendro;

namespace {

// A scene of QML in a window of `size`, with the shell kit importable.
class Scene {
public:
    Scene(const QByteArray &body, QSize size = {400, 300})
    {
        _view = std::make_unique<QQuickView>();
        _view->engine()->addImportPath(QStringLiteral("qrc:/"));
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        _view->resize(size);
        QQmlComponent component(_view->engine());
        component.setData("import QtQuick\nimport QtQuick.Controls.Basic\nimport QtQuick.Layouts\nimport Wendro.Shell\n"
                          "Rectangle {\n color: \"white\"\n" +
                              body + "\n}\n",
                          QUrl(QStringLiteral("file:///scene.qml")));
        QObject *root = component.create();
        if (!root) {
            _error = component.errorString();
            return;
        }
        _view->setContent(component.url(), &component, root);
        _view->show();
        QTest::qWaitForWindowExposed(_view.get());
        test::drainEvents();
    }

    QString error() const { return _error; }
    QQuickView &view() { return *_view; }
    // An item of the visual tree (repeaters' items included) by its object name.
    QQuickItem *item(const char *name) { return find(_view->contentItem(), QString::fromLatin1(name)); }

private:
    static QQuickItem *find(QQuickItem *scope, const QString &name)
    {
        for (QQuickItem *child : scope->childItems()) {
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = find(child, name))
                return found;
        }
        return nullptr;
    }

    std::unique_ptr<QQuickView> _view;
    QString _error;
};

struct FaultCase {
    const char *name;
    const char *qml;
    // A part of the one fault expected; empty when the scene is sound.
    const char *fault;
};

class PageCheck : public ::testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(PageCheck, FindsTheFaultOfTheSceneAndNoOther)
{
    Scene scene(GetParam().qml);
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    const QStringList faults = test::pageFaults(scene.view());
    const QString expected = QString::fromUtf8(GetParam().fault);
    if (expected.isEmpty()) {
        EXPECT_EQ(faults, QStringList());
    } else {
        ASSERT_EQ(faults.size(), 1) << faults.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(faults.first().contains(expected)) << faults.first().toStdString();
    }
}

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
        FaultCase{"dialog_wider_than_the_window",
                  "Popup { objectName: \"wide-dialog\"; visible: true; x: -20; width: 440; height: 100 }",
                  "dialog"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every kind of the kit's button, enabled and disabled, with a label and as an icon: a disabled
// one looks greyed (its pixels differ from its enabled twin's), ignores a click and shows no
// hover.
TEST(ShellKit, DisabledButtonsOfEveryKindAreGreyedAndIgnoreInput)
{
    Scene scene("Column { spacing: 6; x: 10; y: 10\n"
                " Repeater { model: [\"filled\", \"danger\", \"outlined\", \"text\"]\n"
                "  Row { required property string modelData; spacing: 6\n"
                "   ShellButton { objectName: \"label-\" + modelData; kind: modelData; text: \"Add Devices\"; iconName: \"add\"; enabled: false\n"
                "     property int clicks: 0; onClicked: clicks++ }\n"
                "   ShellButton { objectName: \"icon-\" + modelData; kind: modelData; iconName: \"refresh\"; tooltip: \"Refresh\"; enabled: false }\n"
                "   ShellSwitch { objectName: \"switch-\" + modelData; checked: modelData === \"filled\"; enabled: false } } } }",
                {420, 280});
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    EXPECT_EQ(test::pageFaults(scene.view()), QStringList());

    QQuickItem *filled = scene.item("label-filled");
    ASSERT_NE(filled, nullptr);
    EXPECT_FALSE(filled->property("hoverEnabled").toBool());
    const QPointF centre = filled->mapToScene(QPointF(filled->width() / 2, filled->height() / 2));
    QTest::mouseClick(&scene.view(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    test::drainEvents();
    EXPECT_EQ(filled->property("clicks").toInt(), 0);
}

// The dialog frame is never wider than the window less its margins, padding included, and is as
// tall as its content.
TEST(ShellKit, DialogFrameFitsTheWindowAndItsContent)
{
    Scene scene("ShellDialog { objectName: \"dialog\"; visible: true; preferredWidth: 440 + 2 * AppTheme.dialogPadding\n"
                " contentItem: Column { Text { text: \"Resume the transfer?\" } } }",
                {390, 700});
    ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    EXPECT_EQ(test::pageFaults(scene.view()), QStringList());
    QObject *dialog = scene.view().rootObject()->findChild<QObject *>(QStringLiteral("dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_LE(dialog->property("width").toDouble(), 390.0 - 32.0);
    EXPECT_LT(dialog->property("height").toDouble(), 200.0);
}

// The guard hears a binding's type error.
TEST(QmlWarningGuard, CollectsTheTypeErrorsOfBindings)
{
    test::QmlWarningGuard guard;
    {
        Scene scene("property var gone: null\nText { text: parent.gone.name }");
        ASSERT_TRUE(scene.error().isEmpty()) << scene.error().toStdString();
    }
    const QStringList lines = test::QmlWarningGuard::lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(QStringLiteral("TypeError"))) << lines.first().toStdString();
    test::QmlWarningGuard::clear();
}

// What the guard counts as a QML warning: warnings and criticals from the engine's categories,
// from a QML location or naming a QML type; nothing else.
struct WarningCase {
    QtMsgType type;
    const char *category;
    const char *message;
    bool counted;
};
TEST(QmlWarningGuard, CountsOnlyTheWarningsOfQml)
{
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
    const QImage frame = scene.view().grabWindow();
    const double ratio = scene.view().devicePixelRatio();
    QSet<QRgb> colours;
    for (int y = int(14 * ratio); y < int(40 * ratio); ++y)
        for (int x = int(14 * ratio); x < int(40 * ratio); ++x)
            colours.insert(frame.pixel(x, y));
    EXPECT_GT(colours.size(), 8) << "a blank square where the mark should be";
}
