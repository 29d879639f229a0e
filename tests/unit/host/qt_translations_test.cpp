// Qt's own texts (those of the file dialogs) follow the language chosen in the application.
#include "host/platform/qt_translations.h"

#include <QAbstractFileIconProvider>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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

// The kind column of Qt's file list, asked of Qt's own icon provider as the dialog asks it: a
// folder and the root in Chinese while Chinese is in force, English again after it; a file's
// kind (its type's description) is no word of these.
TEST(QtTranslationsTest, TheFileListsKindsFollowTheLanguage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QAbstractFileIconProvider provider;
    const QFileInfo folder(dir.path());
    const QFileInfo root(QDir::rootPath());
    QtTranslations translations;
    struct Expected {
        const char *language;
        const char *folder;
        const char *drive;
    };
    for (const Expected &e : {Expected{"zh-Hans", "文件夹", "驱动器"}, Expected{"en", "Folder", "Drive"},
                              Expected{"zh-Hans", "文件夹", "驱动器"}}) {
        ASSERT_TRUE(translations.use(QString::fromLatin1(e.language)));
        EXPECT_EQ(provider.type(folder), QString::fromUtf8(e.folder)) << e.language;
        EXPECT_EQ(provider.type(root), QString::fromUtf8(e.drive)) << e.language;
    }
    // Only the provider's words are taken over: another context's word stays what its own
    // catalogue entry says (none here, so the source).
    EXPECT_EQ(QCoreApplication::translate("QWendroNoSuchContext", "Folder"), QStringLiteral("Folder"));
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
    EXPECT_EQ(QAbstractFileIconProvider().type(QFileInfo(QDir::rootPath())), QStringLiteral("Drive"));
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
