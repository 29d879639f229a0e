// The start-up step restores the stored language before the root's first frame, and the
// composition root registers the language controller only when none is registered.
#include "app_entry.h"
#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"
#include "root/app_binding.h"
#include "support/async_test.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace wendro {
namespace {

// Writes a preferences file, loads it, runs the language start-up step and creates a QML object,
// whose first value must already be in the stored language. The stored code is chosen against the
// system's: where the system gives zh, the file holds en and the title must be "Home". A second
// test looks into the service registry after the composition root has set up its dependencies,
// once with an empty registry and once with a controller already in it.
TEST(LanguageStartupTest, StoredChoiceIsInForceForTheFirstFrame)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    const QString systemLanguage = l10n::resolveAppLocales(l10n::AppLocaleController::instance()->systemLanguages());
    // Store the language the system would not give, so the test shows the stored one wins.
    const QByteArray stored = systemLanguage == u"zh" ? "en" : "zh";
    {
        // The inner block closes the file on leaving, which flushes the text to disk before load
        // reads the path.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"wendro.app_locale_preference\": \"" + stored + "\"}");
    }
    auto store = test::await(core::PreferencesStore::load(path));

    app::StartupSteps steps = app::defaultStartupSteps(app::AppHost{});
    steps.restoreLanguage(store);

    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Wendro.L10n\nQtObject { property string first: L10n.homeTitle }",
                      QUrl(QStringLiteral("file:///l10n_first_frame.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(root->property("first").toString(), stored == "zh" ? QStringLiteral("首页") : QStringLiteral("Home"));
}

TEST(LanguageStartupTest, CompositionRootRegistersTheProcessControllerOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));

    core::ServiceRegistry registry;
    shell::AppBinding binding(store, nullptr, registry);
    // Both lookups come after this call, so registration is checked once the dependencies are in
    // place.
    binding.dependencies();
    EXPECT_EQ(registry.find<l10n::AppLocaleController>(), l10n::AppLocaleController::instance());
    EXPECT_EQ(registry.find<core::PreferencesStore>(), store);

    core::ServiceRegistry preset;
    class NoLanguages final : public l10n::SystemLanguageSource {
        QStringList uiLanguages() const override { return {}; }
    };
    // A separate controller rather than instance(), so the pointer comparison below tells a kept
    // entry from one overwritten with the process-wide controller.
    auto earlier = std::make_shared<l10n::AppLocaleController>(std::make_shared<NoLanguages>());
    preset.put<l10n::AppLocaleController>(earlier);
    shell::AppBinding second(store, nullptr, preset);
    second.dependencies();
    EXPECT_EQ(preset.find<l10n::AppLocaleController>(), earlier);
}

} // namespace
} // namespace wendro
