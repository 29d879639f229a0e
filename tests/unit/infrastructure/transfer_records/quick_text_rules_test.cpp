#include "infrastructure/transfer_records/quick_text_rules.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendro::peer_transfer;
using QuickTextRules::SendRefusal;
using QuickTextRules::SendState;

namespace {

const QString kGroup = QStringLiteral("g1");

struct LengthCase {
    const char *name;
    QString text;
    qint64 bytes;
    bool tooLong;
    bool acceptableIncoming;
};

class QuickTextLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(QuickTextLength, CountsUtf8BytesAgainstTheLimit)
{
    EXPECT_EQ(QuickTextRules::utf8Length(GetParam().text), GetParam().bytes);
    EXPECT_EQ(QuickTextRules::isTooLong(GetParam().text), GetParam().tooLong);
    EXPECT_EQ(QuickTextRules::isAcceptableIncoming(GetParam().text), GetParam().acceptableIncoming);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuickTextLength,
    ::testing::Values(LengthCase{"empty", QString(), 0, false, false},
                      LengthCase{"oneByte", QStringLiteral("a"), 1, false, true},
                      LengthCase{"blankStillHasBytes", QStringLiteral("   "), 3, false, true},
                      LengthCase{"tenChineseCharacters", QStringLiteral("十个中文字符十个中文"), 30, false, true},
                      LengthCase{"exactLimit", QString(32768, u'x'), 32768, false, true},
                      LengthCase{"oneOver", QString(32769, u'x'), 32769, true, false},
                      // 10922 three-byte letters and two ASCII bytes: exactly 32768.
                      LengthCase{"multiByteAtTheLimit", QString(10922, QChar(0x6E21)) + QStringLiteral("ab"), 32768, false, true},
                      LengthCase{"multiByteOneOver", QString(10922, QChar(0x6E21)) + QStringLiteral("abc"), 32769, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    std::function<void(SendState &)> change;
    SendRefusal refusal;
};

class QuickTextSendRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each row starts from a text that may go to one nearby device of all; where a row breaks two
// rules, the refusal named is the first.
TEST_P(QuickTextSendRefusal, FirstBrokenRuleIsTheRefusal)
{
    SendState state;
    state.text = QStringLiteral("hello");
    state.recipientCount = 1;
    GetParam().change(state);
    EXPECT_EQ(QuickTextRules::sendRefusal(state), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    States, QuickTextSendRefusal,
    ::testing::Values(
        RefusalCase{"sendable", [](SendState &) {}, SendRefusal::none},
        RefusalCase{"paddedText", [](SendState &s) { s.text = QStringLiteral("  hi  "); }, SendRefusal::none},
        RefusalCase{"exactLimit", [](SendState &s) { s.text = QString(32768, u'x'); }, SendRefusal::none},
        RefusalCase{"groupWithNearbyMembers", [](SendState &s) { s.targetId = kGroup; }, SendRefusal::none},
        RefusalCase{"allDevicesIgnoresAGroupReload", [](SendState &s) { s.loadingGroups = true; }, SendRefusal::none},
        RefusalCase{"sending", [](SendState &s) { s.sending = true; }, SendRefusal::alreadySending},
        RefusalCase{"sendingBeforeBlank",
                    [](SendState &s) {
                        s.sending = true;
                        s.text = QString();
                    },
                    SendRefusal::alreadySending},
        RefusalCase{"empty", [](SendState &s) { s.text = QString(); }, SendRefusal::blank},
        RefusalCase{"blank", [](SendState &s) { s.text = QStringLiteral(" \n\t "); }, SendRefusal::blank},
        RefusalCase{"blankBeforeNoRecipients",
                    [](SendState &s) {
                        s.text = QStringLiteral("   ");
                        s.recipientCount = 0;
                    },
                    SendRefusal::blank},
        RefusalCase{"overLimit", [](SendState &s) { s.text = QString(32769, u'x'); }, SendRefusal::tooLong},
        RefusalCase{"tooLongBeforeMembersLoading",
                    [](SendState &s) {
                        s.text = QString(32769, u'x');
                        s.loadingMembers = true;
                    },
                    SendRefusal::tooLong},
        RefusalCase{"membersLoading", [](SendState &s) { s.loadingMembers = true; }, SendRefusal::membersLoading},
        RefusalCase{"membersLoadingBeforeGroupsRefreshing",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.loadingMembers = true;
                        s.loadingGroups = true;
                    },
                    SendRefusal::membersLoading},
        RefusalCase{"groupWhileGroupsReload",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.loadingGroups = true;
                    },
                    SendRefusal::groupsRefreshing},
        RefusalCase{"groupsRefreshingBeforeMembersFailed",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.loadingGroups = true;
                        s.memberLoadFailed = true;
                    },
                    SendRefusal::groupsRefreshing},
        RefusalCase{"membersFailed",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.memberLoadFailed = true;
                    },
                    SendRefusal::membersFailed},
        RefusalCase{"membersFailedBeforeNoRecipients",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.memberLoadFailed = true;
                        s.recipientCount = 0;
                    },
                    SendRefusal::membersFailed},
        RefusalCase{"nobodyNearby", [](SendState &s) { s.recipientCount = 0; }, SendRefusal::noRecipients},
        RefusalCase{"noMemberNearby",
                    [](SendState &s) {
                        s.targetId = kGroup;
                        s.recipientCount = 0;
                    },
                    SendRefusal::noRecipients}),
    [](const auto &info) { return std::string(info.param.name); });

NearbyPeer nearby(const char *id, PeerAvailability availability = PeerAvailability::ready)
{
    NearbyPeer peer;
    peer.deviceId = QString::fromLatin1(id);
    peer.displayName = peer.deviceId.toUpper();
    peer.availability = availability;
    return peer;
}

QStringList ids(const QList<NearbyPeer> &peers)
{
    QStringList list;
    for (const NearbyPeer &peer : peers)
        list.append(peer.deviceId);
    return list;
}

TEST(QuickTextRecipients, AllDevicesOrTheNearbyMembersOfTheGroupInTheNearbyOrder)
{
    const QList<NearbyPeer> list = {nearby("c"), nearby("B", PeerAvailability::busy), nearby("a")};
    const QString all = QString::fromLatin1(QuickTextRules::kAllOnlineDevicesTargetId);
    const struct {
        QString targetId;
        QSet<QString> members;
        QStringList expected;
    } rows[] = {
        {all, {}, {QStringLiteral("c"), QStringLiteral("B"), QStringLiteral("a")}},
        {all, {QStringLiteral("a")}, {QStringLiteral("c"), QStringLiteral("B"), QStringLiteral("a")}},
        {kGroup, {}, {}},
        {kGroup, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("x")}, {QStringLiteral("B"), QStringLiteral("a")}},
        // Member ids are held lower-cased; a listed id is lower-cased before it is looked up.
        {kGroup, {QStringLiteral("B")}, {}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ids(QuickTextRules::recipients(list, row.targetId, row.members)), row.expected) << row.targetId.toStdString();
}

} // namespace
