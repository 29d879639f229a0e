// Qt's own texts (those of the file dialogs) follow the language chosen in the application.
#include "host/platform/qt_translations.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using wendro::host::QtTranslations;

namespace {

QString openButton() { return QCoreApplication::translate("QFileDialog", "&Open"); }
QString cancelButton() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

TEST(QtTranslationsTest, ChineseIsInstalledAndEnglishTakesItAway)
{
    QtTranslations translations;
    EXPECT_EQ(openButton(), QStringLiteral("&Open"));

    ASSERT_TRUE(translations.use(QStringLiteral("zh-Hans")));
    EXPECT_EQ(translations.language(), QStringLiteral("zh-Hans"));
    EXPECT_EQ(openButton(), QStringLiteral("打开(&O)"));
    EXPECT_EQ(cancelButton(), QStringLiteral("取消"));

    EXPECT_TRUE(translations.use(QStringLiteral("en")));
    EXPECT_EQ(translations.language(), QStringLiteral("en"));
    EXPECT_EQ(openButton(), QStringLiteral("&Open"));
    EXPECT_EQ(cancelButton(), QStringLiteral("Cancel"));
}

TEST(QtTranslationsTest, SwitchingBackAndForthKeepsOneCatalogue)
{
    QtTranslations translations;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(translations.use(QStringLiteral("zh-Hans")));
        ASSERT_TRUE(translations.use(QStringLiteral("zh-Hans")));
        EXPECT_EQ(openButton(), QStringLiteral("打开(&O)"));
        ASSERT_TRUE(translations.use(QStringLiteral("en")));
        EXPECT_EQ(openButton(), QStringLiteral("&Open"));
    }
}

TEST(QtTranslationsTest, DestroyingItRemovesItsCatalogue)
{
    {
        QtTranslations translations;
        ASSERT_TRUE(translations.use(QStringLiteral("zh-Hans")));
        EXPECT_EQ(openButton(), QStringLiteral("打开(&O)"));
    }
    EXPECT_EQ(openButton(), QStringLiteral("&Open"));
}

TEST(QtTranslationsTest, AnyOtherLanguageIsEnglish)
{
    QtTranslations translations;
    ASSERT_TRUE(translations.use(QStringLiteral("zh-Hans")));
    EXPECT_TRUE(translations.use(QStringLiteral("fr")));
    EXPECT_EQ(translations.language(), QStringLiteral("en"));
    EXPECT_EQ(openButton(), QStringLiteral("&Open"));
}

TEST(QtTranslationsTest, AMissingCatalogueLeavesEnglishAndSaysSo)
{
    QTemporaryDir empty;
    QtTranslations translations(empty.path());
    EXPECT_FALSE(translations.use(QStringLiteral("zh-Hans")));
    EXPECT_EQ(translations.language(), QStringLiteral("en"));
    EXPECT_EQ(openButton(), QStringLiteral("&Open"));
}

} // namespace
