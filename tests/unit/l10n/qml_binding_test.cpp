// A language switch at run time re-evaluates every binding that reads L10n, including bindings
// that call a message function and functions that read messages, without reloading the QML.
#include "qstring_printer.h"
#include "support/async_test.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <memory>

// Builds one live QML page from an inline string, changes the language while the page is up, and
// compares its properties with the Chinese and English texts. The plugin import links the
// Wendro.L10n module into the executable so that the page's import resolves. The fixture creates
// the page in Chinese; the tests then switch the preference, once through the C++ controller and
// once from a second QML component in the same engine. Page, chooser and test body act on one
// process-wide controller, so the fixture puts the preference back after each test.
Q_IMPORT_QML_PLUGIN(Wendro_L10nPlugin)

namespace wendro::l10n {
namespace {

constexpr const char *kPage = R"(
import QtQuick
import Wendro.L10n

Item {
    function pageLabel() { return L10n.shellCurrentPageLabel(L10n.homeTitle) }
    property string language: L10n.languageCode
    property string title: L10n.homeTitle
    property string counts: L10n.fileAndSubfolderCount(2, 1)
    property string label: pageLabel()
    property string status: L10n.peerTransferZip64PackagingFile(3, 7)
    property int choice: AppLocaleController.preferenceIndex
    Text { objectName: "heading"; text: L10n.homeHeroTitle }
}
)";

// Texts are UTF-8 bytes. The page asks for fileAndSubfolderCount(2, 1), so the English counts
// value covers the plural "2 files" and the singular "1 subfolder" in one string.
struct Expected {
    const char *language;
    const char *title;
    const char *counts;
    const char *label;
    const char *status;
    const char *heading;
};

const Expected kChinese{"zh", "首页", "2 个文件 · 1 个子文件夹", "渡格，当前页面：首页", "正在打包第 3/7 个文件",
                        "文件、文件夹和文本\n直接发到附近设备"};
const Expected kEnglish{"en", "Home", "2 files · 1 subfolder", "Wendro LAN, current page: Home", "Packaging file 3/7",
                        "Send files, folders, and text\ndirectly to nearby devices"};

void expectTexts(QObject *page, const Expected &expected)
{
    EXPECT_EQ(page->property("language").toString(), QString::fromUtf8(expected.language));
    EXPECT_EQ(page->property("title").toString(), QString::fromUtf8(expected.title));
    EXPECT_EQ(page->property("counts").toString(), QString::fromUtf8(expected.counts));
    EXPECT_EQ(page->property("label").toString(), QString::fromUtf8(expected.label));
    EXPECT_EQ(page->property("status").toString(), QString::fromUtf8(expected.status));
    // The heading is found by objectName as a QQuickItem and its text read through the property
    // system, because the class behind Text is not public Qt API.
    auto *heading = page->findChild<QQuickItem *>(QStringLiteral("heading"));
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->property("text").toString(), QString::fromUtf8(expected.heading));
}

class L10nQmlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = AppLocaleController::instance();
        // The switch finishes before the page exists, so the first evaluation is Chinese whatever
        // language the system has.
        test::await(controller->setPreference(AppLocalePreference::simplifiedChinese));
        component = std::make_unique<QQmlComponent>(&engine);
        component->setData(QByteArray(kPage), QUrl(QStringLiteral("file:///l10n_binding_test.qml")));
        page.reset(component->create());
        ASSERT_NE(page, nullptr) << component->errorString().toStdString();
    }
    void TearDown() override
    {
        // The page goes first, so the switch back to followSystem has no bindings of it left to
        // re-evaluate.
        page.reset();
        test::await(controller->setPreference(AppLocalePreference::followSystem));
    }

    std::shared_ptr<AppLocaleController> controller;
    // Members are destroyed in reverse order, so page and component go before the engine they were
    // created with.
    QQmlEngine engine;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QObject> page;
};

TEST_F(L10nQmlTest, SwitchAtRunTimeUpdatesEveryBinding)
{
    expectTexts(page.get(), kChinese);

    test::await(controller->setPreference(AppLocalePreference::english));
    expectTexts(page.get(), kEnglish);

    test::await(controller->setPreference(AppLocalePreference::simplifiedChinese));
    expectTexts(page.get(), kChinese);
}

TEST_F(L10nQmlTest, ChoosingFromQmlSwitchesAndReportsTheChoice)
{
    // Index 1 stands for the simplifiedChinese preference set in SetUp; the chooser below passes
    // 2, which is english.
    EXPECT_EQ(page->property("choice").toInt(), 1);
    QQmlComponent chooser(&engine);
    chooser.setData("import QtQml\nimport Wendro.L10n\nQtObject { Component.onCompleted: AppLocaleController.selectPreference(2) }",
                    QUrl(QStringLiteral("file:///l10n_chooser.qml")));
    std::unique_ptr<QObject> made(chooser.create());
    ASSERT_NE(made, nullptr) << chooser.errorString().toStdString();
    // The test holds nothing to await for a choice made inside QML, so it spins until the
    // controller reports it; the checks below could otherwise run before the switch.
    ASSERT_TRUE(test::spinUntil([&] { return controller->preference() == AppLocalePreference::english; }));
    EXPECT_EQ(page->property("choice").toInt(), 2);
    expectTexts(page.get(), kEnglish);
}

} // namespace
} // namespace wendro::l10n
