// Quick Text's sending side against the recording fakes of presence and the device groups, with
// the nearby devices fed into the list the composer reads.
#include "modules/peer_transfer/controllers/quick_text_composer.h"

#include "controller_fakes.h"
#include "shell/custom_toast.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::peer_transfer;
using wendro::test::nearbyPeer;

namespace {

// Builds a group record for the fake. The member count is set by hand and isn't tied to the ids
// put in `groups->members`, so a test can list two members in the record and give the fake only
// one id.
device_groups::DeviceGroup group(const QString &id, const QString &name, int members)
{
    device_groups::DeviceGroup g;
    g.id = id;
    g.name = name;
    g.memberCount = members;
    return g;
}

// Fixture that owns the fakes, the nearby list and the composer. Fakes are shared pointers, so a
// test can change their failures or contents after the composer has been built and the next call
// sees it.
class QuickTextComposerTest : public ::testing::Test {
protected:
    // Closes before destroying, then drains the event loop so that work still queued runs while
    // the fakes and the nearby list exist. The composer is null if a test never called `make`, and
    // it may already be closed, so `close` has to tolerate a second call.
    void TearDown() override
    {
        if (composer)
            composer->close();
        composer.reset();
        test::drainEvents();
    }

    // Builds the composer, started, with the device groups unless told otherwise.
    QuickTextComposer &make(bool withGroups = true)
    {
        // The composer gets the address of `nearby` and not a copy, so later `listPeers` calls
        // reach it. Leaving out the groups passes null to the composer while the fixture's own
        // fake remains, which lets a test check that it was never asked for anything.
        composer = std::make_unique<QuickTextComposer>(
            QuickTextComposer::Dependencies{presence, withGroups ? groups : nullptr}, &nearby);
        // Starting triggers the first group load, so groups that should be in it must be put in
        // the fake before `make`. Tests that then select a group also await `groupReloadsIdle`.
        composer->start();
        test::drainEvents();
        return *composer;
    }

    // Replaces the whole list, so a device left out of a second call has gone offline. It may be
    // called while a group is selected.
    void listPeers(QList<NearbyPeer> list) { nearby.replace(std::move(list)); }

    // Typed into the field: the field writes the editor and reports the edit.
    void type(const QString &text)
    {
        // Both steps mirror the real field. Tests about sending alone may set only the editor,
        // since its text is enough for `send`.
        composer->editor()->setText(text);
        composer->updateText(text);
    }

    std::shared_ptr<test::FakePresence> presence = std::make_shared<test::FakePresence>();
    std::shared_ptr<test::FakeGroups> groups = std::make_shared<test::FakeGroups>();
    NearbyPeerListModel nearby;
    // Declared last so that it is destroyed first, before the list it points to.
    std::unique_ptr<QuickTextComposer> composer;
};

// One row of the size table: the text typed, whether it should reach presence, and the toast
// expected either way. `name` becomes the suffix of the generated test name, so it must be unique
// and hold only letters, digits or underscores.
struct QuickTextSizeCase {
    const char *name;
    QString text;
    bool sent;
    QString toast;
};

class QuickTextSize : public QuickTextComposerTest, public ::testing::WithParamInterface<QuickTextSizeCase> {};

TEST_P(QuickTextSize, LimitAndBlankRules)
{
    auto &c = make();
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat"))});
    type(GetParam().text);
    test::await(c.send());
    // An exact count also catches a text sent twice to the same device.
    EXPECT_EQ(presence->quickTexts.size(), GetParam().sent ? 1 : 0);
    // Guards `first()`, which must not be called on an empty list when the text was refused.
    if (GetParam().sent) {
        EXPECT_EQ(presence->quickTexts.first(), QStringLiteral("p=") + GetParam().text) << "sent as typed";
    }
    EXPECT_EQ(shell::CustomToast::instance().message(), GetParam().toast);
}

// The limit is inclusive: 32768 characters, 32 × 1024, are sent and one more is refused. The
// letter x takes one byte in UTF-8, so characters and bytes agree here. Spaces alone count as
// blank, yet padding around real text is kept: "  hi  " arrives as "p=  hi  ".
INSTANTIATE_TEST_SUITE_P(Sizes, QuickTextSize,
                         ::testing::Values(QuickTextSizeCase{"exactLimit", QString(32768, QLatin1Char('x')), true,
                                                             QStringLiteral("Sent to 1 device")},
                                           QuickTextSizeCase{"overLimit", QString(32769, QLatin1Char('x')), false,
                                                             QStringLiteral("Text cannot exceed 32 KB")},
                                           QuickTextSizeCase{"blank", QStringLiteral("   "), false,
                                                             QStringLiteral("Enter text to send")},
                                           QuickTextSizeCase{"padded", QStringLiteral("  hi  "), true,
                                                             QStringLiteral("Sent to 1 device")}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuickTextComposerTest, QuickTextToAllIncludesBusyDevicesAndReportsPartialSuccess)
{
    auto &c = make();
    listPeers({nearbyPeer(QStringLiteral("a"), QStringLiteral("A")),
               nearbyPeer(QStringLiteral("b"), QStringLiteral("B"), PeerAvailability::busy),
               nearbyPeer(QStringLiteral("c"), QStringLiteral("C"))});
    // The busy device B counts as a target, hence 3 and not 2.
    EXPECT_EQ(c.targetDescription(), QStringLiteral("Send to all 3 online devices"));
    // Two of the three devices fail, which leaves one success and gives "1/3" in the toast.
    presence->failingQuickTextDevices = {QStringLiteral("a"), QStringLiteral("c")};
    type(QStringLiteral("hello"));
    EXPECT_TRUE(c.canSend());
    test::await(c.send());
    // The fake records failed attempts too, so 3 shows that a failure at the first device doesn't
    // stop the others from being tried.
    EXPECT_EQ(presence->quickTexts.size(), 3);
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Sent to 1/3 devices"));
    // One success is enough to clear the draft, both in the editor and in the composer's own text.
    EXPECT_TRUE(c.editor()->text().isEmpty());
    EXPECT_TRUE(c.text().isEmpty());
    EXPECT_FALSE(c.sending());

    // With every device failing, the toast is the general failure text and not "0/3", and the
    // draft is kept for another attempt.
    presence->failingQuickTextDevices = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    c.editor()->setText(QStringLiteral("again"));
    test::await(c.send());
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Sending failed. Try again."));
    EXPECT_EQ(c.editor()->text(), QStringLiteral("again")) << "the text stays when nothing was sent";
}

// A recipient whose receive switch is off refused the text: the toast says so instead of asking
// to try again, which cannot help; with other failures among the refusals the usual texts stay.
TEST_F(QuickTextComposerTest, RecipientsThatDoNotAcceptAreNamedInsteadOfAskingToTryAgain)
{
    // `codes` maps a device id to its failure code, and its keys also serve as the set of devices
    // that fail.
    struct Case {
        QList<NearbyPeer> peers;
        QHash<QString, QString> codes;
        const char *toast;
    };
    const QString off = QStringLiteral("receiver_not_accepting");
    auto &c = make();
    // The cases run in turn on one composer: a single refusal names the device, refusals from all
    // get a collective text, and one refusal mixed with `network_changed` falls back to the usual
    // text.
    for (const Case &k :
         {Case{{nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob Desktop"), PeerAvailability::busy)},
               {{QStringLiteral("b"), off}},
               "Bob Desktop has Allow Receiving turned off and is not accepting transfers now"},
          Case{{nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::busy),
                nearbyPeer(QStringLiteral("c"), QStringLiteral("Cy"), PeerAvailability::busy)},
               {{QStringLiteral("b"), off}, {QStringLiteral("c"), off}},
               "None of these devices is accepting transfers now: Allow Receiving is off"},
          Case{{nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::busy),
                nearbyPeer(QStringLiteral("c"), QStringLiteral("Cy"))},
               {{QStringLiteral("b"), off}, {QStringLiteral("c"), QStringLiteral("network_changed")}},
               "Sending failed. Try again."}}) {
        listPeers(k.peers);
        // Emptied first so that no device failing in the previous case carries over into this one.
        presence->failingQuickTextDevices.clear();
        for (auto it = k.codes.cbegin(); it != k.codes.cend(); ++it)
            presence->failingQuickTextDevices.insert(it.key());
        presence->quickTextFailureCodes = k.codes;
        type(QStringLiteral("hello"));
        test::await(c.send());
        EXPECT_EQ(shell::CustomToast::instance().message(), QString::fromUtf8(k.toast));
        EXPECT_EQ(shell::CustomToast::instance().kind(), shell::CustomToast::Kind::Failure);
        EXPECT_EQ(c.editor()->text(), QStringLiteral("hello")) << "the text stays when nothing was sent";
    }
}

TEST_F(QuickTextComposerTest, QuickTextToAGroupGoesToItsNearbyMembersOnly)
{
    groups->groups = {group(QStringLiteral("g1"), QStringLiteral("Office"), 2)};
    // Member "b" matches the nearby device "B", so ids are compared without regard to case. "x"
    // isn't nearby, which gives one online device out of two members.
    groups->members[QStringLiteral("g1")] = {QStringLiteral("b"), QStringLiteral("x")};
    auto &c = make();
    // The group has to be loaded before it is selected, because an id the composer doesn't know is
    // refused.
    test::await(c.groupReloadsIdle());
    listPeers({nearbyPeer(QStringLiteral("a"), QStringLiteral("A")), nearbyPeer(QStringLiteral("B"), QStringLiteral("Bee"))});
    test::await(c.selectTarget(QStringLiteral("g1")));
    EXPECT_EQ(c.targetLabel(), QStringLiteral("Office"));
    EXPECT_EQ(c.targetCount(), 1);
    EXPECT_EQ(c.targetDescription(), QStringLiteral("1 online · 2 members"));
    c.editor()->setText(QStringLiteral("hi"));
    test::await(c.send());
    // The text goes to the id as the nearby device spells it, "B", not as the group stores it.
    EXPECT_EQ(presence->quickTexts, QStringList{QStringLiteral("B=hi")});

    // The group stays selected while its last nearby member leaves. The description follows the
    // list without a new selection, and sending then names the group in its toast.
    listPeers({nearbyPeer(QStringLiteral("a"), QStringLiteral("A"))});
    EXPECT_EQ(c.targetDescription(), QStringLiteral("No devices in this group are online · 2 members"));
    c.editor()->setText(QStringLiteral("hi"));
    test::await(c.send());
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("No devices in “Office” are online"));
}

TEST_F(QuickTextComposerTest, DeletedGroupFallsBackToAllDevicesAndClearsTheMemberError)
{
    groups->groups = {group(QStringLiteral("g1"), QStringLiteral("Office"), 1)};
    auto &c = make();
    test::await(c.groupReloadsIdle());
    // Set after the groups have loaded, so only the member load made by the selection fails.
    groups->memberError = true;
    test::await(c.selectTarget(QStringLiteral("g1")));
    EXPECT_EQ(c.memberError(), std::optional<QString>(QStringLiteral("Cannot load device group members. Try again.")));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Cannot load device group members"));
    EXPECT_FALSE(c.canSend());
    // The change notice makes the composer reload, and the selected id is no longer in the result.
    // The target returns to all devices and the member error goes with it, even though the fake's
    // `memberError` is still set.
    groups->groups.clear();
    groups->pushChange();
    test::await(c.groupReloadsIdle());
    EXPECT_EQ(c.targetId(), QStringLiteral("__all_online_devices__"));
    EXPECT_FALSE(c.memberError());
}

TEST_F(QuickTextComposerTest, UnknownGroupIsRefusedWithAToast)
{
    auto &c = make();
    test::await(c.selectTarget(QStringLiteral("nope")));
    // A refused selection leaves the previous target in place, here the default of all devices.
    EXPECT_EQ(c.targetId(), QStringLiteral("__all_online_devices__"));
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("The device group does not exist or was deleted"));
}

TEST_F(QuickTextComposerTest, FailedGroupReloadIsShownAndBlocksGroupSending)
{
    groups->groups = {group(QStringLiteral("g1"), QStringLiteral("Office"), 1)};
    auto &c = make();
    test::await(c.groupReloadsIdle());
    test::await(c.selectTarget(QStringLiteral("g1")));
    // The failure starts only after the group was loaded and selected, so it hits the reload of a
    // group already in use. The description then shows the member error in place of the counts,
    // and loading still ends.
    groups->groupError = true;
    groups->pushChange();
    test::await(c.groupReloadsIdle());
    EXPECT_EQ(c.groupError(), std::optional<QString>(QStringLiteral("Cannot load device groups. Try again.")));
    EXPECT_EQ(c.targetDescription(), QStringLiteral("Cannot load device group members. Try again."));
    EXPECT_FALSE(c.loadingGroups());
}

// What the panel reads by property name: typed records, and empty texts for absent errors.
TEST_F(QuickTextComposerTest, ThePanelReadsTypedRecords)
{
    groups->groups = {group(QStringLiteral("g1"), QStringLiteral("Office"), 2)};
    groups->members[QStringLiteral("g1")] = {QStringLiteral("b")};
    auto &c = make();
    test::await(c.groupReloadsIdle());
    listPeers({nearbyPeer(QStringLiteral("a"), QStringLiteral("A")), nearbyPeer(QStringLiteral("B"), QStringLiteral("Bee"))});
    // With no group chosen the property still holds a record, marked by `valid` being false, so
    // the panel needn't handle a missing value.
    EXPECT_FALSE(c.property("selectedGroup").value<QuickTextGroup>().valid) << "all devices: no group";
    EXPECT_EQ(c.property("targets").value<QList<QuickTextTarget>>().size(), 2);

    test::await(c.selectTarget(QStringLiteral("g1")));
    const auto listed = c.property("groups").value<QList<QuickTextGroup>>();
    // Stops the test here on a wrong size, since `first()` below needs an element.
    ASSERT_EQ(listed.size(), 1);
    EXPECT_TRUE(listed.first().valid);
    EXPECT_EQ(listed.first().id, QStringLiteral("g1"));
    EXPECT_EQ(listed.first().displayName, QStringLiteral("Office"));
    EXPECT_EQ(listed.first().memberCount, 2);
    EXPECT_EQ(c.property("selectedGroup").value<QuickTextGroup>(), listed.first());
    const auto targets = c.property("targets").value<QList<QuickTextTarget>>();
    ASSERT_EQ(targets.size(), 1);
    EXPECT_EQ(targets.first().deviceId, QStringLiteral("B"));
    EXPECT_EQ(targets.first().displayName, QStringLiteral("Bee"));
    // The member ids keep the group's spelling, "b", while the matching target above carries the
    // nearby device's "B".
    EXPECT_EQ(c.property("memberIds").toStringList(), QStringList{QStringLiteral("b")});
    EXPECT_EQ(c.property("memberError").toString(), QString());

    // A failed group reload alone fills both error texts; the fake's member failure isn't switched
    // on.
    groups->groupError = true;
    groups->pushChange();
    test::await(c.groupReloadsIdle());
    EXPECT_EQ(c.property("groupError").toString(), QStringLiteral("Cannot load device groups. Try again."));
    EXPECT_EQ(c.property("memberError").toString(), QStringLiteral("Cannot load device group members. Try again."));
}

TEST_F(QuickTextComposerTest, WithoutDeviceGroupsOnlyAllDevicesCanBeChosen)
{
    auto &c = make(false);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat"))});
    // No load is attempted, and the loading flag doesn't stay up waiting for one.
    EXPECT_EQ(groups->groupLoads, 0);
    EXPECT_FALSE(c.loadingGroups());
    test::await(c.selectTarget(QStringLiteral("g1")));
    EXPECT_EQ(c.targetId(), QStringLiteral("__all_online_devices__"));
    type(QStringLiteral("hi"));
    test::await(c.send());
    EXPECT_EQ(presence->quickTexts, QStringList{QStringLiteral("p=hi")});
}

TEST_F(QuickTextComposerTest, AfterCloseNothingIsSentOrEdited)
{
    auto &c = make();
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Pat"))});
    type(QStringLiteral("hi"));
    // Checked before closing so that the false below can only come from `close`.
    EXPECT_TRUE(c.canSend());
    c.close();
    EXPECT_FALSE(c.canSend());
    EXPECT_TRUE(c.editor()->disposed());
    // Sending after close must still finish, or the await would never be satisfied, but nothing
    // reaches presence.
    test::await(c.send());
    EXPECT_TRUE(presence->quickTexts.isEmpty());
    groups->pushChange();
    test::drainEvents();
    // The one load is the one made at start. A composer still following changes would have raised
    // it to 2.
    EXPECT_EQ(groups->groupLoads, 1) << "group changes are no longer followed";
}

} // namespace
