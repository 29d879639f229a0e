/*
 * Runs the default-destination repository and the shared-file coordinator over their
 * method-channel adapters against scripted hosts. An in-process messenger carries calls to a
 * FakeHostChannel, which records them in calls and replies from its answer, so the tests judge
 * both the returned value and what the host was asked. The destination cases come from a table.
 * The shared-file cases feed a queue through the picker channel and then follow each token, which
 * is claimed, handed to the release callback or sent back on the platform channel. A host has to
 * be scripted before the call that consumes its reply.
 */
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/method_channel_shared_file_inbox.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"

#include "core/errors.h"
#include "support/async_test.h"
#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <deque>

using namespace wendro;
using namespace wendro::peer_transfer;
using channel::ChannelMap;
using channel::ChannelReply;
using channel::ChannelValue;
using test::await;

namespace {

QString s(const char *text) { return QString::fromUtf8(text); }

// The display name and commit profile are fixed, so the token alone tells a kept destination from
// a picked one.
ChannelMap destinationAnswer(const char *token)
{
    return ChannelMap{{s("displayName"), s("Downloads")}, {s("destinationToken"), s(token)},
                      {s("commitProfile"), s("POSIX_ATOMIC_V1")}};
}

// The host reports this kind of failure inside a successful reply; the errorCode key is what turns
// the payload into a PlatformException carrying that code.
ChannelMap failure(const char *code) { return ChannelMap{{s("errorCode"), s(code)}, {s("message"), s("m")}}; }

// Counts entries but still runs the action, so the picker call inside it reaches the host. The
// count rises before the await, so an action that throws is counted too.
class CountingGuard : public ForegroundOperationGuard {
public:
    int entered = 0;
    QCoro::Task<void> keepPresenceWhile(std::function<QCoro::Task<void>()> action) override
    {
        ++entered;
        co_await action();
    }
};

struct DestinationCase {
    // Becomes the suffix of the GoogleTest name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char *label;
    // A null value stands for a host with no stored default.
    ChannelValue loadAnswer;
    // A null value stands for a picker closed without a choice. It also fills the cases where the
    // picker must not open.
    ChannelValue pickAnswer;
    // Expected of resolveForAcceptance: the token, "" for nothing, or the error code.
    const char *resolved;
    // Decides how resolved is read: as the code of a thrown PlatformException when true, as a
    // destination token when false.
    bool error;
    bool cleared;
    bool picked;
};

class ResolveDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ResolveDestination, LoadsClearsAndPicksAsTheHostAnswers)
{
    const DestinationCase &c = GetParam();
    channel::InProcessMessenger messenger;
    test::FakeHostChannel host(s("wend.transfer/platform"), messenger);
    // Methods other than these two, such as clearDefaultDestination, get an empty success, so a
    // case never fails on the clear itself.
    host.answer = [&c](const channel::MethodCall &call) {
        if (call.method == s("loadDefaultDestination"))
            return ChannelReply::success(c.loadAnswer);
        if (call.method == s("pickDestinationDirectory"))
            return ChannelReply::success(c.pickAnswer);
        return ChannelReply::success({});
    };
    auto guard = std::make_shared<CountingGuard>();
    DefaultDestinationRepository repository(std::make_shared<MethodChannelNativeTransferPlatform>(messenger), guard);

    std::optional<ReceiveDestination> result;
    // Both ways out are checked: returning when an error is expected fails at EXPECT_FALSE, and
    // throwing when none is expected fails in the catch.
    try {
        result = await(repository.resolveForAcceptance());
        EXPECT_FALSE(c.error);
        EXPECT_EQ(result ? result->destinationToken : QString(), s(c.resolved));
    } catch (const core::PlatformException &e) {
        EXPECT_TRUE(c.error);
        EXPECT_EQ(e.code(), s(c.resolved));
    }
    QStringList methods;
    for (const auto &call : host.calls)
        methods << call.method;
    EXPECT_EQ(methods.contains(s("clearDefaultDestination")), c.cleared) << methods.join(u',').toStdString();
    EXPECT_EQ(methods.contains(s("pickDestinationDirectory")), c.picked);
    EXPECT_EQ(guard->entered, c.picked ? 1 : 0) << "the folder panel runs inside keepPresenceWhile";
}

// For example, LostDefaultIsClearedThenPicked answers the load with file_access_lost, so the
// stored default is cleared, the picker supplies "new" and the guard is entered once. The code
// "internal" gets neither a clear nor a picker; it is thrown to the caller.
INSTANTIATE_TEST_SUITE_P(
    Host, ResolveDestination,
    ::testing::Values(DestinationCase{"KeptDefault", destinationAnswer("kept"), ChannelValue(), "kept", false, false, false},
                      DestinationCase{"NoDefaultOpensThePicker", ChannelValue(), destinationAnswer("new"), "new", false,
                                      false, true},
                      DestinationCase{"LostDefaultIsClearedThenPicked", failure("file_access_lost"),
                                      destinationAnswer("new"), "new", false, true, true},
                      DestinationCase{"CancelledPickerIsNothing", ChannelValue(), ChannelValue(), "", false, false, true},
                      DestinationCase{"OtherErrorsReachTheCaller", failure("internal"), ChannelValue(), "internal", true,
                                      false, false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(DefaultDestination, LoadCurrentClearsALostDefaultAndReleaseReportsHostFailures)
{
    channel::InProcessMessenger messenger;
    test::FakeHostChannel host(s("wend.transfer/platform"), messenger);
    DefaultDestinationRepository repository(std::make_shared<MethodChannelNativeTransferPlatform>(messenger),
                                            std::make_shared<PassThroughForegroundOperationGuard>());
    host.answerWith(failure("file_access_lost"));
    // Only the load fails. The clear that follows succeeds, so a lost default ends as an empty
    // result and not as an exception.
    host.answer = [](const channel::MethodCall &call) {
        return ChannelReply::success(call.method == s("loadDefaultDestination") ? ChannelValue(failure("file_access_lost"))
                                                                               : ChannelValue());
    };
    EXPECT_FALSE(await(repository.loadCurrent()));
    // Exactly the load and the clear: unlike resolveForAcceptance, loadCurrent does not go on to
    // open the picker.
    ASSERT_EQ(host.calls.size(), 2);
    EXPECT_EQ(host.calls[1].method, s("clearDefaultDestination"));

    host.calls.clear();
    // An "already_released" reply counts as success, so releasing the same destination twice must
    // not throw. Both releases still reach the host, hence two calls below.
    host.answerWith(ChannelMap{{s("cleanupResult"), s("already_released")}});
    const ReceiveDestination d{s("D"), s("dt"), TransferCommitProfile::posixAtomicV1};
    await(repository.releaseRuntime(d));
    await(repository.releaseRuntime(d));
    ASSERT_EQ(host.calls.size(), 2);
    EXPECT_EQ(host.calls[0].arguments[s("kind")], ChannelValue(s("releaseDestination")));
    EXPECT_EQ(host.calls[0].arguments[s("token")], ChannelValue(s("dt")));

    // The retryable flag has to survive the trip from the reply map into the exception, next to
    // the code.
    host.answerWith(ChannelMap{{s("errorCode"), s("io")}, {s("retryable"), true}});
    try {
        await(repository.releaseRuntime(d));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("io"));
        EXPECT_TRUE(e.retryable());
    }
}

// ---- shared files ----------------------------------------------------------------------------

struct SharedFixture : ::testing::Test {
    // Declared first so that it is built before the channels, platform and inbox that take it, and
    // destroyed after them. In the same way platform precedes inbox, which receives its address.
    channel::InProcessMessenger messenger;
    test::FakeHostChannel picker{s("wend.transfer/file_picker"), messenger};
    test::FakeHostChannel platformHost{s("wend.transfer/platform"), messenger};
    MethodChannelNativeTransferPlatform platform{messenger};
    std::shared_ptr<MethodChannelSharedFileInbox> inbox =
        std::make_shared<MethodChannelSharedFileInbox>(messenger, &platform);
    // Tokens passed to the release callback, in order. Releases sent to the host appear in
    // platformHost.calls instead.
    QStringList released;
    std::deque<ChannelValue> queue;

    // The callback holds the fixture's this pointer, so a coordinator using it must not outlive
    // the test. It records the token without suspending.
    SharedFileCoordinator::ReleaseSource releaser()
    {
        return [this](TransferFile f) -> QCoro::Task<void> {
            released << f.sourceToken;
            co_return;
        };
    }

    // Replaces whatever an earlier share left unread. Each picker call takes one entry from the
    // front, and the empty success after the last one tells the reader to stop.
    void share(std::initializer_list<ChannelValue> files)
    {
        queue.assign(files.begin(), files.end());
        picker.answer = [this](const channel::MethodCall &) {
            if (queue.empty())
                return ChannelReply::success({});
            ChannelValue next = queue.front();
            queue.pop_front();
            return ChannelReply::success(next);
        };
    }
};

ChannelMap sharedFile(const char *token)
{
    return ChannelMap{{s("displayName"), s("photo.jpg")}, {s("sourceToken"), s(token)}, {s("sizeBytes"), 10}};
}

TEST_F(SharedFixture, OnThisHostTheCoordinatorStaysIdle)
{
    // Built without the third argument that the later tests pass as true. Start, refresh and a
    // resume must then all leave the picker uncalled, although a file is waiting.
    SharedFileCoordinator coordinator(inbox, releaser());
    coordinator.start();
    share({sharedFile("a")});
    await(coordinator.refresh());
    coordinator.didChangeAppLifecycleState(AppLifecycleState::resumed);
    // Gives work queued by start or the resume a chance to run, so that the empty call list means
    // something.
    test::drainEvents();
    EXPECT_TRUE(picker.calls.isEmpty());
    EXPECT_FALSE(coordinator.claimPendingFile());
    await(coordinator.dispose());
    EXPECT_TRUE(released.isEmpty());
    EXPECT_TRUE(inbox->isDisposed());
}

TEST_F(SharedFixture, AStartedCoordinatorKeepsTheNewestAndReleasesReplacedFiles)
{
    SharedFileCoordinator coordinator(inbox, releaser(), true);
    int changes = 0;
    QObject::connect(&coordinator, &SharedFileCoordinator::changes, &coordinator, [&] { ++changes; });
    ChannelMap badSize = sharedFile("bad");
    badSize.insert(s("sizeBytes"), -1);
    // Of five descriptions three are accepted: "a" is change 1, "b" replaces it as change 2 and
    // releases "a", and the second "b" is change 3.
    share({sharedFile("a"), sharedFile(" "), badSize, sharedFile("b"), sharedFile("b")});
    coordinator.start();
    await(coordinator.refresh());
    EXPECT_EQ(changes, 3) << "the descriptions with a blank token and a negative size are skipped";
    EXPECT_EQ(released, QStringList{s("a")}) << "the same token twice releases nothing";
    // One call and not two, because the blank token leaves nothing to hand back. It goes over the
    // platform channel, which is why "bad" is absent from released.
    ASSERT_EQ(platformHost.calls.size(), 1) << "a refused description's readable token goes back to the host";
    EXPECT_EQ(platformHost.calls[0].arguments[s("kind")], ChannelValue(s("releaseSource")));
    EXPECT_EQ(platformHost.calls[0].arguments[s("token")], ChannelValue(s("bad")));

    share({sharedFile("c")});
    await(coordinator.refresh());
    EXPECT_EQ(released, (QStringList{s("a"), s("b")}));
    // Claiming takes the file out of the coordinator, so the second claim below finds nothing.
    const auto pending = coordinator.claimPendingFile();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->sourceToken, s("c"));
    EXPECT_FALSE(coordinator.claimPendingFile());

    share({sharedFile("d")});
    await(coordinator.refresh());
    await(coordinator.dispose());
    EXPECT_EQ(released.last(), s("d")) << "dispose releases the unclaimed file";
    // A refresh after dispose must still complete without throwing.
    await(coordinator.refresh());
}

TEST_F(SharedFixture, HostWithoutAnInboxEndsTheDrain)
{
    SharedFileCoordinator coordinator(inbox, releaser(), true);
    // A not-implemented reply is treated like an empty inbox: refresh completes normally and
    // leaves nothing to claim.
    picker.answer = [](const auto &) { return ChannelReply::notImplemented(); };
    coordinator.start();
    await(coordinator.refresh());
    EXPECT_FALSE(coordinator.claimPendingFile());
}

} // namespace
