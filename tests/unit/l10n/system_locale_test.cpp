// With a Traditional Chinese system (set for this executable by its test environment) the
// process-wide controller reads QLocale's UI languages and gives Simplified Chinese.
#include "qstring_printer.h"
#include "l10n/app_l10n.h"
#include "l10n/app_locale_controller.h"
#include "l10n/transfer_error_messages.h"

#include <gtest/gtest.h>

namespace wendro::l10n {
namespace {

TEST(SystemLocaleTest, TraditionalChineseSystemGivesSimplifiedChinese)
{
    auto controller = AppLocaleController::instance();
    ASSERT_FALSE(controller->systemLanguages().isEmpty());
    EXPECT_TRUE(controller->systemLanguages().first().startsWith(QStringLiteral("zh")))
        << controller->systemLanguages().join(u',').toStdString();
    EXPECT_EQ(controller->languageCode(), u"zh");
    EXPECT_EQ(appL10n().homeTitle(), u"首页");
    EXPECT_EQ(transferErrorMessage(QStringLiteral("io")), u"文件读写失败，请检查存储空间和访问权限。");
}

} // namespace
} // namespace wendro::l10n
