// Which of the resumable coordinator's reports about resumed sends reach the transfer they are
// shown as, in which order, and when the engine's session of a withdrawn send is cancelled:
// the follower against a recording host and the recording session fake.
#include "modules/peer_transfer/controllers/resumed_send_follower.h"

#include "controller_fakes.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace wendro;
using namespace wendro::peer_transfer;

namespace {

// Records what the follower asks of the transfer, with the dialogs it announces in between.
class RecordingHost : public ResumedSendHost {
public:
    bool isClosed() const override { return closed; }
    bool isTransferActive() const override { return active; }
    void showResumedSend(const ResumableTransferTask &task) override { calls.append(QStringLiteral("show:") + task.transferId); }
    void resumedOfferTaken() override { calls.append(QStringLiteral("taken")); }
    void resumedSendEnded(const QString &code) override { calls.append(QStringLiteral("ended:") + code); }

    bool closed = false;
    bool active = false;
    QStringList calls;
};

ResumableTransferTask task(const QString &id)
{
    ResumableTransferTask t;
    t.transferId = id;
    t.direction = ResumableTransferDirection::outgoing;
    t.fileName = QStringLiteral("big.bin");
    t.sizeBytes = 1000;
    t.fileCount = 1;
    return t;
}

NearbyPeer pat()
{
    NearbyPeer p;
    p.deviceId = QStringLiteral("p");
    p.displayName = QStringLiteral("Pat");
    p.availability = PeerAvailability::ready;
    return p;
}

struct Step {
    std::function<void(ResumedSendFollower &, RecordingHost &)> run;
};

Step starting(const char *id)
{
    return {[id](ResumedSendFollower &f, RecordingHost &) { f.starting(task(QString::fromLatin1(id)), pat()); }};
}
Step offered(const char *id)
{
    return {[id](ResumedSendFollower &f, RecordingHost &) { f.offered(QString::fromLatin1(id)); }};
}
Step failed(const char *id, const char *code)
{
    return {
        [id, code](ResumedSendFollower &f, RecordingHost &) { f.failed(QString::fromLatin1(id), QString::fromLatin1(code)); }};
}
Step withdraw()
{
    return {[](ResumedSendFollower &f, RecordingHost &) { f.withdraw(); }};
}
Step setActive(bool active)
{
    return {[active](ResumedSendFollower &, RecordingHost &h) { h.active = active; }};
}
Step closeHost()
{
    return {[](ResumedSendFollower &, RecordingHost &h) { h.closed = true; }};
}

struct FollowCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<const char *> calls;
    int sessionCancels;
};

class ResumedSendFollowing : public ::testing::TestWithParam<FollowCase> { };

TEST_P(ResumedSendFollowing, PassesOnOnlyTheShownSendsReports)
{
    const FollowCase &param = GetParam();
    auto sessions = std::make_shared<test::FakeSessions>();
    RecordingHost host;
    ResumedSendFollower follower(sessions, host);
    QObject::connect(&follower, &ResumedSendFollower::started, [&host](const QVariantMap &dialog) {
        host.calls.append(QStringLiteral("dialog:") + dialog.value(QStringLiteral("peerName")).toString());
    });
    for (const Step &step : param.steps)
        step.run(follower, host);
    test::drainEvents();
    QStringList expected;
    for (const char *call : param.calls)
        expected.append(QString::fromLatin1(call));
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(sessions->cancels, param.sessionCancels);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ResumedSendFollowing,
    ::testing::Values(
        // The dialog is announced before the transfer shows the send.
        FollowCase{"shownThenTaken", {starting("a"), offered("a")}, {"dialog:Pat", "show:a", "taken"}, 0},
        FollowCase{"shownThenFailed", {starting("a"), failed("a", "io")}, {"dialog:Pat", "show:a", "ended:io"}, 0},
        // Only the first of two reports about the shown send counts.
        FollowCase{
            "takenOnce", {starting("a"), offered("a"), offered("a"), failed("a", "io")}, {"dialog:Pat", "show:a", "taken"}, 0},
        FollowCase{"otherTransfersAreIgnored", {starting("a"), offered("b"), failed("b", "io")}, {"dialog:Pat", "show:a"}, 0},
        FollowCase{"notShownOverAnotherTransfer", {setActive(true), starting("a"), offered("a"), failed("a", "io")}, {}, 0},
        FollowCase{
            "nothingAfterClose", {starting("a"), closeHost(), offered("a"), failed("a", "io")}, {"dialog:Pat", "show:a"}, 0},
        // A withdrawn send's failure is not shown; the session the engine still makes of it is
        // cancelled, once.
        FollowCase{"withdrawnThenFailed", {starting("a"), withdraw(), failed("a", "cancelled")}, {"dialog:Pat", "show:a"}, 0},
        FollowCase{"withdrawnThenTaken", {starting("a"), withdraw(), offered("a"), offered("a")}, {"dialog:Pat", "show:a"}, 1},
        FollowCase{
            "withdrawnThenTakenAfterClose", {starting("a"), withdraw(), closeHost(), offered("a")}, {"dialog:Pat", "show:a"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ResumedSendFollowerTest, AFailedSessionCancelIsLoggedAndGoesNoFurther)
{
    auto sessions = std::make_shared<test::FakeSessions>();
    sessions->cancelError = std::make_exception_ptr(test::platformError(QStringLiteral("io")));
    RecordingHost host;
    ResumedSendFollower follower(sessions, host);
    follower.starting(task(QStringLiteral("a")), pat());
    follower.withdraw();
    follower.offered(QStringLiteral("a"));
    test::drainEvents();
    EXPECT_EQ(sessions->cancels, 1);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("show:a")});
}

} // namespace
