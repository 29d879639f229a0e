#include "device_groups_test_support.h"

#include "infrastructure/device_directory/device_directory_records.h"

using namespace wendro;
using namespace wendro::device_groups;

namespace {

struct NameCase {
    const char *name;
    QString input;
    // Empty: acceptable.
    const char16_t *english;
    const char16_t *chinese;
};

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << c.name;
}

class GroupNameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(GroupNameRules, GiveTheFirstProblemInTheCurrentLanguage)
{
    const NameCase &c = GetParam();
    test::LanguageScope language;
    language.english();
    const std::optional<QString> english = DeviceGroupRules::validateName(c.input);
    language.chinese();
    const std::optional<QString> chinese = DeviceGroupRules::validateName(c.input);
    if (!c.english[0]) {
        EXPECT_FALSE(english) << english->toStdString();
        EXPECT_FALSE(chinese);
        return;
    }
    EXPECT_EQ(english.value_or(QString()), QString::fromUtf16(c.english));
    EXPECT_EQ(chinese.value_or(QString()), QString::fromUtf16(c.chinese));
}

const char16_t *const kEmptyEn = u"Enter a device group name";
const char16_t *const kEmptyZh = u"请输入设备组名称";
const char16_t *const kLineEn = u"A device group name must be on one line";
const char16_t *const kLineZh = u"设备组名称只能输入单行文字";
const char16_t *const kLongEn = u"The device group name is too long";
const char16_t *const kLongZh = u"设备组名称过长，请适当缩短";

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupNameRules,
    ::testing::Values(
        NameCase{"SpacesAroundAreTrimmed", QStringLiteral("  Office  "), u"", u""},
        NameCase{"Empty", QString(), kEmptyEn, kEmptyZh},
        NameCase{"OnlyWhiteSpace", QStringLiteral(" \t \n "), kEmptyEn, kEmptyZh},
        NameCase{"EightyAsciiLetters", QString(80, QLatin1Char('a')), u"", u""},
        NameCase{"EightyOneAsciiLetters", QString(81, QLatin1Char('a')), kLongEn, kLongZh},
        NameCase{"EightyLettersWithSpacesAround", QStringLiteral("  ") + QString(80, QLatin1Char('a')) + QStringLiteral(" "),
                 u"", u""},
        NameCase{"TwentySixChineseCharacters", QString(26, QChar(0x7EC4)), u"", u""},
        NameCase{"TwentySevenChineseCharacters", QString(27, QChar(0x7EC4)), kLongEn, kLongZh},
        NameCase{"LineFeedInside", QStringLiteral("a\nb"), kLineEn, kLineZh},
        NameCase{"TabInsideAndTooLong", QString(50, QLatin1Char('a')) + QStringLiteral("\t") + QString(50, QLatin1Char('a')),
                 kLineEn, kLineZh},
        NameCase{"DeleteCharacter", QStringLiteral("a\u007Fb"), kLineEn, kLineZh},
        NameCase{"NulInside", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), kLineEn, kLineZh},
        NameCase{"NextLineIsNotAControlOfTheRule", QStringLiteral("a\u0085b"), u"", u""}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST(ShortDeviceId, KeepsSixAtEachEndOfALongIdInUpperCase)
{
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(shortDeviceId(id), QStringLiteral("012345\u2026ABCDEF"));
    EXPECT_EQ(shortDeviceId(id).size(), 13);
    EXPECT_EQ(shortDeviceId(QStringLiteral("abcdef012345")), QStringLiteral("ABCDEF012345"));
    EXPECT_EQ(shortDeviceId(QStringLiteral("abcdef0123456")), QStringLiteral("ABCDEF\u2026123456"));
    KnownDevice device;
    device.deviceId = id;
    EXPECT_EQ(device.shortDeviceId(), shortDeviceId(id));
}

TEST(DeviceGroupDisplay, TheDefaultGroupShowsItsNameOfTheLanguageWhateverItsStoredName)
{
    test::LanguageScope language;
    DeviceGroup defaultGroup{QStringLiteral("default"), QStringLiteral("Home"), true, 0, {}, {}};
    DeviceGroup other{QStringLiteral("9b0c"), QStringLiteral("默认组"), false, 0, {}, {}};
    language.english();
    EXPECT_EQ(defaultGroup.displayName(), QStringLiteral("Default Group"));
    EXPECT_EQ(other.displayName(), QStringLiteral("默认组"));
    language.chinese();
    EXPECT_EQ(defaultGroup.displayName(), QStringLiteral("默认组"));
    EXPECT_EQ(other.displayName(), QStringLiteral("默认组"));
}

struct FailureText {
    DeviceGroupFailureCode code;
    const char *text;
    const char16_t *english;
    const char16_t *chinese;
};

TEST(DeviceGroupFailureTexts, EveryCodeHasItsTextInTheLanguageOfTheMomentItWasRaised)
{
    const FailureText table[] = {
        {DeviceGroupFailureCode::duplicateName, "duplicate_name", u"A device group with this name already exists",
         u"已存在同名设备组"},
        {DeviceGroupFailureCode::groupNotFound, "group_not_found", u"The device group does not exist or was deleted",
         u"设备组不存在或已删除"},
        {DeviceGroupFailureCode::defaultGroup, "default_group", u"The default group cannot be deleted", u"默认组不能删除"},
        {DeviceGroupFailureCode::unknownDevice, "unknown_device",
         u"This device has not been saved. Find it in Nearby Devices first.", u"尚未保存此设备，请先在附近设备中发现它"},
        {DeviceGroupFailureCode::identityMismatch, "identity_mismatch", u"The device ID does not match its public key",
         u"设备 ID 与公钥不匹配"},
        {DeviceGroupFailureCode::invalidIdentity, "invalid_identity", u"The device identity is invalid",
         u"设备身份格式无效"},
    };
    test::LanguageScope language;
    for (const FailureText &row : table) {
        language.english();
        const DeviceGroupFailure english(row.code);
        language.chinese();
        const DeviceGroupFailure chinese(row.code);
        EXPECT_EQ(english.code(), QString::fromLatin1(row.text));
        EXPECT_EQ(english.message(), QString::fromUtf16(row.english)) << row.text;
        EXPECT_EQ(chinese.message(), QString::fromUtf16(row.chinese)) << row.text;
        EXPECT_EQ(english.toString(), QStringLiteral("DeviceGroupFailure(%1, %2)").arg(english.code(), english.message()));
    }
    const DeviceGroupFailure invalid(DeviceGroupFailureCode::invalidName, QStringLiteral("The device group name is too long"));
    EXPECT_EQ(invalid.toString(), QStringLiteral("DeviceGroupFailure(invalid_name, The device group name is too long)"));
}

} // namespace
