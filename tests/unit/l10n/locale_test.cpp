// Which language a locale gives, what a stored preference restores to, and the language in force.
#include "qstring_printer.h"
#include "core/errors.h"
#include "core/preferences_store.h"
#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/l10n.h"
#include "support/async_test.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace wendro::l10n {
namespace {

// Tests the path from a locale name or a stored preference to the language in force, and on to the
// messages handed out. Controllers built here take their system languages from a fake whose list
// can be replaced during a test, and a store over a temporary file where saving matters.
// Asynchronous changes are awaited before state or file is read. The last test uses the
// process-wide controller and bridge instead, so it works out its expectations from the machine's
// own language.
class FakeSystemLanguages final : public SystemLanguageSource {
public:
    explicit FakeSystemLanguages(QStringList languages) : languages(std::move(languages)) {}
    QStringList uiLanguages() const override { return languages; }
    QStringList languages;
};

// ---- resolving locales --------------------------------------------------------------------------

struct LocaleCase {
    // No value means that no locale was reported at all, which is a different input from an empty
    // string, though both resolve to English.
    std::optional<const char *> locale;
    const char *language;
};

void PrintTo(const LocaleCase &c, std::ostream *out)
{
    *out << (c.locale ? *c.locale : "<none>");
}

class ResolveAppLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(ResolveAppLocale, ChineseOfAnyScriptOrRegionIsSimplifiedChineseElseEnglish)
{
    const LocaleCase &c = GetParam();
    const std::optional<QString> locale =
        c.locale ? std::optional<QString>(QString::fromUtf8(*c.locale)) : std::optional<QString>();
    EXPECT_EQ(resolveAppLocale(locale), QString::fromUtf8(c.language));
}

// Only the language part before the first separator counts, in any letter case: "ZH-tw" and
// "zh_TW.UTF-8" give zh. It must match as a whole, so "zhx" gives en, and so does "cmn-Hans",
// whose language code is a different one.
INSTANTIATE_TEST_SUITE_P(
    Locales, ResolveAppLocale,
    ::testing::Values(LocaleCase{"zh", "zh"}, LocaleCase{"zh-Hant-TW", "zh"}, LocaleCase{"zh_CN", "zh"},
                      LocaleCase{"zh-Hans", "zh"}, LocaleCase{"zh-HK", "zh"}, LocaleCase{"ZH-tw", "zh"},
                      LocaleCase{"zh_TW.UTF-8", "zh"}, LocaleCase{"en-US", "en"}, LocaleCase{"en", "en"},
                      LocaleCase{"fr", "en"}, LocaleCase{"fr-FR", "en"}, LocaleCase{"C", "en"},
                      LocaleCase{"", "en"}, LocaleCase{std::nullopt, "en"}, LocaleCase{"zhx", "en"},
                      LocaleCase{"cmn-Hans", "en"}, LocaleCase{"ja-JP", "en"}));

TEST(ResolveAppLocalesTest, OnlyTheFirstEntryCounts)
{
    EXPECT_EQ(resolveAppLocales(std::nullopt), u"en");
    EXPECT_EQ(resolveAppLocales(QStringList{}), u"en");
    EXPECT_EQ(resolveAppLocales(QStringList{QStringLiteral("zh-Hant-TW"), QStringLiteral("en-US")}), u"zh");
    // A later Chinese entry does not help: the first one decides, and French resolves to English.
    EXPECT_EQ(resolveAppLocales(QStringList{QStringLiteral("fr-FR"), QStringLiteral("zh-CN")}), u"en");
}

TEST(LookupAppLocalizationsTest, OnlyExactZhAndEn)
{
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("zh"))->homeTitle(), u"首页");
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("en"))->homeTitle(), u"Home");
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("zh"))->localeName(), u"zh");
    // Stricter than resolveAppLocale, which maps "zh-Hans" and "ZH" to zh. A raw locale name
    // therefore has to be resolved before it is looked up here.
    for (const char *unsupported : {"fr", "zh-Hans", "ZH", "", "en-US"}) {
        try {
            lookupAppLocalizations(QString::fromUtf8(unsupported));
            // Reached only when the lookup returned without throwing.
            ADD_FAILURE() << "no error for " << unsupported;
        } catch (const core::ArgumentError &error) {
            EXPECT_TRUE(error.message().startsWith(
                QStringLiteral("AppLocalizations.delegate failed to load unsupported locale")));
            EXPECT_TRUE(error.message().contains(QString::fromUtf8(unsupported)));
        }
    }
}

// ---- the stored preference ----------------------------------------------------------------------

struct StoredCase {
    std::optional<const char *> stored;
    AppLocalePreference preference;
    // The two language columns differ only for followSystem; a forced language gives the same
    // result on both systems.
    const char *languageOnEnglishSystem;
    const char *languageOnChineseSystem;
};

void PrintTo(const StoredCase &c, std::ostream *out)
{
    *out << (c.stored ? *c.stored : "<none>");
}

class RestoredPreference : public ::testing::TestWithParam<StoredCase> {};

// The file is written here by hand, as the host or an older run would have left it, so the test
// also pins the on-disk key.
TEST_P(RestoredPreference, GivesThePreferenceAndTheLanguageWithoutRewritingTheEntry)
{
    const StoredCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    // An unrelated entry stands beside the preference, so the final comparison would also notice
    // the loss of other settings.
    QJsonObject values{{QStringLiteral("wendro.other"), 7}};
    // Without a stored value the key is left out entirely, which is not the same file as one
    // holding an empty string.
    if (c.stored)
        values.insert(QStringLiteral("wendro.app_locale_preference"), QString::fromUtf8(*c.stored));
    {
        // The enclosing block closes the file, so its content is on disk before it is read back
        // below.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(values).toJson());
    }
    const QByteArray before = [&] {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }();

    for (auto [system, expected] : {std::pair{QStringLiteral("en-GB"), c.languageOnEnglishSystem},
                                    std::pair{QStringLiteral("zh-Hant-TW"), c.languageOnChineseSystem}}) {
        AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{system}));
        // Each system language gets a fresh store and controller over the same file, so the second
        // round also shows that the first left nothing behind.
        controller.initialize(test::await(core::PreferencesStore::load(path)));
        EXPECT_EQ(controller.preference(), c.preference);
        EXPECT_EQ(controller.languageCode(), QString::fromUtf8(expected)) << system.toStdString();
        EXPECT_EQ(controller.messages().localeName(), QString::fromUtf8(expected));
    }

    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Compared byte by byte: an unknown value such as "fr" is treated as followSystem but must
    // stay in the file as it was, and even a reformatted file would fail.
    EXPECT_EQ(after.readAll(), before);
}

// Stored values match exactly and with regard to case. "ZH", "zh-Hans" and "English" are therefore
// not forced languages but fall back to followSystem, which gives en on the en-GB system and zh on
// the zh-Hant-TW one.
INSTANTIATE_TEST_SUITE_P(
    Stored, RestoredPreference,
    ::testing::Values(StoredCase{"zh", AppLocalePreference::simplifiedChinese, "zh", "zh"},
                      StoredCase{"en", AppLocalePreference::english, "en", "en"},
                      StoredCase{"system", AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{std::nullopt, AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{"", AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{"fr", AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{"zh-Hans", AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{"ZH", AppLocalePreference::followSystem, "en", "zh"},
                      StoredCase{"English", AppLocalePreference::followSystem, "en", "zh"}));

TEST(AppLocalePreferenceTest, StoredFormsRoundTripInTheirOrder)
{
    EXPECT_EQ(storageValue(AppLocalePreference::followSystem), u"system");
    EXPECT_EQ(storageValue(AppLocalePreference::simplifiedChinese), u"zh");
    EXPECT_EQ(storageValue(AppLocalePreference::english), u"en");
    // The numbers matter because selectPreference takes an index: 1 has to select Simplified
    // Chinese. Reordering the enum would change what an index chooses.
    EXPECT_EQ(static_cast<int>(AppLocalePreference::followSystem), 0);
    EXPECT_EQ(static_cast<int>(AppLocalePreference::simplifiedChinese), 1);
    EXPECT_EQ(static_cast<int>(AppLocalePreference::english), 2);
    EXPECT_EQ(appLocalePreferenceFromStorage(std::nullopt), AppLocalePreference::followSystem);
}

// A file that cannot be opened gives an empty object, so the caller's comparison fails with a
// readable value.
QJsonObject readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(AppLocaleControllerTest, ChoiceSurvivesARestartAndIsAppliedAtOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    auto chineseSystem = std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("zh-CN")});

    {
        AppLocaleController controller(chineseSystem);
        // The file does not exist yet. Loading must still give a usable store, and the controller
        // then follows the Chinese system.
        controller.initialize(test::await(core::PreferencesStore::load(path)));
        EXPECT_EQ(controller.languageCode(), u"zh");
        // The spies are created after initialize, so they count only the signals of the choice
        // below.
        QSignalSpy preferenceChanged(&controller, &AppLocaleController::preferenceChanged);
        QSignalSpy languageChanged(&controller, &AppLocaleController::languageChanged);

        test::await(controller.setPreference(AppLocalePreference::english));

        EXPECT_EQ(controller.languageCode(), u"en");
        EXPECT_EQ(controller.messages().homeTitle(), u"Home");
        EXPECT_EQ(preferenceChanged.size(), 1);
        EXPECT_EQ(languageChanged.size(), 1);
        // Read while the controller is still alive, which shows that the choice itself saves the
        // value and not the controller's destruction.
        EXPECT_EQ(readFile(path).value(QStringLiteral("wendro.app_locale_preference")).toString(), u"en");
    }

    // A new process: a new store over the same file and a new controller.
    AppLocaleController restarted(chineseSystem);
    restarted.initialize(test::await(core::PreferencesStore::load(path)));
    EXPECT_EQ(restarted.preference(), AppLocalePreference::english);
    EXPECT_EQ(restarted.locale(), std::optional<QString>(QStringLiteral("en")));
    EXPECT_EQ(restarted.messages().homeTitle(), u"Home");

    test::await(restarted.setPreference(AppLocalePreference::followSystem));
    // No locale means that none is forced; languageCode still names the language that results from
    // the system.
    EXPECT_EQ(restarted.locale(), std::nullopt);
    EXPECT_EQ(restarted.languageCode(), u"zh");
    // Going back to the system is stored as a value of its own; the entry is not removed.
    EXPECT_EQ(readFile(path).value(QStringLiteral("wendro.app_locale_preference")).toString(), u"system");
}

TEST(AppLocaleControllerTest, ChoosingThePreferenceInForceWritesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("en")}));
    auto store = test::await(core::PreferencesStore::load(path));
    controller.initialize(store);
    QSignalSpy preferenceChanged(&controller, &AppLocaleController::preferenceChanged);
    // The store is kept in a variable so that its own change signal can be watched.
    QSignalSpy writes(store.get(), &core::PreferencesStore::changed);

    test::await(controller.setPreference(AppLocalePreference::followSystem));

    EXPECT_EQ(preferenceChanged.size(), 0);
    EXPECT_EQ(writes.size(), 0);
    // followSystem is already in force without any stored entry, so choosing it must not even
    // create the file.
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AppLocaleControllerTest, BeforeInitializeAChoiceStaysInMemory)
{
    AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("en")}));
    test::await(controller.setPreference(AppLocalePreference::simplifiedChinese));
    EXPECT_EQ(controller.languageCode(), u"zh");
    EXPECT_EQ(controller.preferenceValue(), u"zh");
}

TEST(AppLocaleControllerTest, SwitchingBetweenForcedAndEqualSystemLanguageChangesNoText)
{
    // English forced on an English system: back to follow-system keeps the language, so the
    // pages are not told to change.
    AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("en-US")}));
    test::await(controller.setPreference(AppLocalePreference::english));
    // The spies start once English is in force, so the counts cover only the step back to
    // followSystem.
    QSignalSpy languageChanged(&controller, &AppLocaleController::languageChanged);
    QSignalSpy preferenceChanged(&controller, &AppLocaleController::preferenceChanged);
    test::await(controller.setPreference(AppLocalePreference::followSystem));
    EXPECT_EQ(preferenceChanged.size(), 1);
    EXPECT_EQ(languageChanged.size(), 0);
}

TEST(AppLocaleControllerTest, FollowsAChangeOfTheSystemLanguages)
{
    auto system = std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("en-US")});
    AppLocaleController controller(system);
    EXPECT_EQ(controller.languageCode(), u"en");
    system->languages = {QStringLiteral("zh-Hant-HK")};
    QEvent localeChange(QEvent::LocaleChange);
    // sendEvent delivers the event before it returns, so the new language can be read at once
    // without running the event loop. It does not take ownership, which lets the same event be
    // sent again below.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
    EXPECT_EQ(controller.languageCode(), u"zh");

    // A forced language ignores the system.
    test::await(controller.setPreference(AppLocalePreference::english));
    system->languages = {QStringLiteral("zh-CN")};
    QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
    EXPECT_EQ(controller.languageCode(), u"en");
}

TEST(AppLocaleControllerTest, RefusesAnIndexOutsideTheChoices)
{
    AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("en")}));
    // Valid indexes run from 0 to 2, so 3 and -1 lie just outside either end.
    controller.selectPreference(3);
    controller.selectPreference(-1);
    // Gives a wrongly accepted index time to take effect; checked at once, the preference might
    // merely not have changed yet.
    test::drainEvents();
    EXPECT_EQ(controller.preference(), AppLocalePreference::followSystem);
    controller.selectPreference(1);
    // The choice is not awaited through a returned result here, so the test spins until the
    // preference arrives.
    ASSERT_TRUE(test::spinUntil([&] { return controller.preference() == AppLocalePreference::simplifiedChinese; }));
}

// ---- appL10n ------------------------------------------------------------------------------------

TEST(AppL10nTest, WithoutAUiContextTheSystemDecidesEvenAgainstThePreference)
{
    AppLocaleController controller(std::make_shared<FakeSystemLanguages>(QStringList{QStringLiteral("zh-Hant-TW")}));
    test::await(controller.setPreference(AppLocalePreference::english));
    // The flag says whether there is a UI context. System and preference are set to different
    // languages, so each result shows which of the two decided.
    EXPECT_EQ(appL10nFor(controller, false).localeName(), u"zh");
    EXPECT_EQ(appL10nFor(controller, true).localeName(), u"en");

    // With no system languages at all, the side without a UI context falls back to English.
    AppLocaleController empty(std::make_shared<FakeSystemLanguages>(QStringList{}));
    test::await(empty.setPreference(AppLocalePreference::simplifiedChinese));
    EXPECT_EQ(appL10nFor(empty, false).localeName(), u"en");
    EXPECT_EQ(appL10nFor(empty, true).localeName(), u"zh");
}

TEST(AppL10nTest, AQmlEngineShowingTheMessagesIsTheUiContext)
{
    auto controller = AppLocaleController::instance();
    const QString systemLanguage = resolveAppLocales(controller->systemLanguages());
    // Picks a language that differs from the system's, so the two sources can be told apart on any
    // machine: English on a Chinese system, otherwise Chinese.
    const AppLocalePreference other = systemLanguage == u"zh" ? AppLocalePreference::english
                                                              : AppLocalePreference::simplifiedChinese;
    test::await(controller->setPreference(other));
    EXPECT_FALSE(L10n::instance()->hasQmlContext());
    EXPECT_EQ(appL10n().localeName(), systemLanguage);

    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        // Reading L10n.homeTitle in a binding is what brings the bridge into this engine; an
        // engine that never touches it would not show the effect.
        component.setData("import QtQml\nimport Wendro.L10n\nQtObject { property string t: L10n.homeTitle }",
                          QUrl(QStringLiteral("file:///l10n_context.qml")));
        // Declared after the engine, so the object is destroyed before the engine it belongs to.
        std::unique_ptr<QObject> made(component.create());
        ASSERT_NE(made, nullptr) << component.errorString().toStdString();
        EXPECT_TRUE(L10n::instance()->hasQmlContext());
        // The stored form can serve as the locale name because other is never followSystem: both
        // are "zh" or "en".
        EXPECT_EQ(appL10n().localeName(), storageValue(other));
    }

    // The engine was destroyed at the end of the block, and the UI context must go with it.
    EXPECT_FALSE(L10n::instance()->hasQmlContext());
    EXPECT_EQ(appL10n().localeName(), systemLanguage);

    // The root's engine counts from its first frame on, even before any page reads a message.
    {
        QQmlEngine root;
        L10n::instance()->attach(&root);
        // Attaching the same engine twice must count once. If it were counted twice, one
        // destruction would leave a context behind and the last expectation would fail.
        L10n::instance()->attach(&root);
        EXPECT_EQ(appL10n().localeName(), storageValue(other));
    }
    EXPECT_EQ(appL10n().localeName(), systemLanguage);
}

} // namespace
} // namespace wendro::l10n
