#include "infrastructure/presence/device_alias_rules.h"

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;

namespace {

const wendro::l10n::AppLocalizations &en()
{
    return wendro::l10n::appLocalizationsFor(QStringLiteral("en"));
}

enum class Expect { ok, empty, multiline, tooLong };

struct ValidationCase {
    const char *title;
    QString name;
    Expect expected;
};

void PrintTo(const ValidationCase &c, std::ostream *os) { *os << c.title; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, FirstBrokenRuleGivesItsMessage)
{
    const auto error = DeviceAliasRules::validationError(GetParam().name, en());
    switch (GetParam().expected) {
    case Expect::ok:
        EXPECT_FALSE(error.has_value()) << error->toStdString();
        break;
    case Expect::empty:
        EXPECT_EQ(error, QStringLiteral("Enter a device name"));
        break;
    case Expect::multiline:
        EXPECT_EQ(error, QStringLiteral("The name must be on one line"));
        break;
    case Expect::tooLong:
        EXPECT_EQ(error, QStringLiteral("The name is too long. Shorten it and try again."));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Validation,
    ::testing::Values(
        ValidationCase{"empty", QString(), Expect::empty}, ValidationCase{"blanks only", QStringLiteral("   "), Expect::empty},
        ValidationCase{"tab inside", QStringLiteral("my\tpc"), Expect::multiline},
        ValidationCase{"line break inside", QStringLiteral("my\npc"), Expect::multiline},
        ValidationCase{"DEL inside", QStringLiteral("my") + QChar(0x7F) + QStringLiteral("pc"), Expect::multiline},
        ValidationCase{"NUL inside", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), Expect::multiline},
        ValidationCase{"80 ASCII bytes", QString(80, u'a'), Expect::ok},
        ValidationCase{"81 ASCII bytes", QString(81, u'a'), Expect::tooLong},
        ValidationCase{"surrounding blanks do not count", QStringLiteral("  ") + QString(80, u'a') + QStringLiteral("  "),
                       Expect::ok},
        ValidationCase{"26 three-byte letters and two ASCII: 80 bytes", QString(26, QChar(0x6E21)) + QStringLiteral("ab"),
                       Expect::ok},
        ValidationCase{"27 three-byte letters: 81 bytes", QString(27, QChar(0x6E21)), Expect::tooLong},
        ValidationCase{"a control character beats the length rule", QString(100, u'a') + QStringLiteral("\nb"),
                       Expect::multiline}));

struct FallbackCase {
    const char *title;
    QString input;
    QString expected;
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.title; }

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, AlwaysGivesAValidName)
{
    const QString result = DeviceAliasRules::safeFallback(GetParam().input);
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_FALSE(DeviceAliasRules::validationError(result, en()).has_value());
}

const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // four UTF-8 bytes, a surrogate pair

INSTANTIATE_TEST_SUITE_P(
    Names, Fallback,
    ::testing::Values(
        FallbackCase{"non-ASCII within the limit", QStringLiteral("Jörg的电脑"), QStringLiteral("Jörg的电脑")},
        FallbackCase{"100 ASCII cut to 80", QString(100, u'x'), QString(80, u'x')},
        FallbackCase{"79 ASCII and a two-byte letter keeps the 79", QString(79, u'x') + QChar(0xE9), QString(79, u'x')},
        FallbackCase{"a surrogate pair is never split", QString(78, u'x') + kEmoji, QString(78, u'x')},
        FallbackCase{"a surrogate pair that fits is kept", QString(76, u'x') + kEmoji, QString(76, u'x') + kEmoji},
        FallbackCase{"control characters become blanks", QStringLiteral("\tmy\npc\x01"), QStringLiteral("my pc")},
        FallbackCase{"empty gives the platform name", QString(), QStringLiteral("linux")},
        FallbackCase{"only control characters give the platform name", QStringLiteral("\n\r\t"), QStringLiteral("linux")}));

TEST(DeviceAliasRulesLength, CountsUtf8Bytes)
{
    EXPECT_EQ(DeviceAliasRules::utf8Length(QStringLiteral("aé渡") + kEmoji), 1 + 2 + 3 + 4);
}

} // namespace
