// The link-sharing controller destroyed at each wait of each of its operations: the address
// reading, a pick, clearing the selection, starting a link (the preparation, giving up a stale
// one, stopping and disposing a link cancelled while it started, disposing after a failed
// start), stopping, finishing a link the server ended, and closing. Every dependency waits at a
// gate; the controller goes away while the operation waits at its k-th step, the gates open, and
// nothing may crash or touch the freed controller (the address sanitizer sees it), and what was
// made for a link that no one shows any more is still given up.
#include "modules/lan_share/controllers/lan_share_controller.h"

#include "lan_share_gated_fakes.h"
#include "support/async_test.h"
#include "support/fake_file_picker.h"
#include "support/fake_transfer_history_repository.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace wendro;
using namespace wendro::lan_share;
using peer_transfer::TransferFile;
using test::await;
using test::GatedLanShareSources;
using test::runEventsFor;
using test::spinUntil;

namespace {

class GatedAddresses : public LanNetworkAddressRepository {
public:
    GatedAddresses() : LanNetworkAddressRepository(nullptr) {}
    test::Gate gate;
    int loads = 0;

    QCoro::Task<QList<LanNetworkAddress>> load() override
    {
        ++loads;
        co_await gate.pass();
        QList<LanNetworkAddress> list{{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}};
        co_return list;
    }
};

TransferFile fileNamed(const QString &token)
{
    TransferFile f;
    f.displayName = token + QStringLiteral(".bin");
    f.sourceToken = token;
    f.sizeBytes = GatedLanShareSources::kBodyBytes;
    return f;
}

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    std::shared_ptr<GatedAddresses> addresses = std::make_shared<GatedAddresses>();
    std::shared_ptr<GatedLanShareSources> sources =
        std::make_shared<GatedLanShareSources>(dir.filePath(QStringLiteral("body.bin")));
    std::shared_ptr<LanShareServer> server = std::make_shared<LanShareServer>(sources, LanShareServer::ActiveDownloadsCallback());
    std::unique_ptr<LanShareController> controller;
    // An operation the test itself awaits (close), when the case has one.
    std::optional<QCoro::Task<void>> pending;

    Fixture()
    {
        controller = std::make_unique<LanShareController>(picker, std::make_shared<test::FakeTransferHistoryRepository>(),
                                                          addresses, server, sources);
    }

    void start() { controller->onStart(); }
    void startAndLoad()
    {
        start();
        ASSERT_TRUE(spinUntil([&] { return !controller->isLoadingAddresses(); }));
    }
    void pick(const QString &token)
    {
        picker->answer(fileNamed(token));
        await(controller->pickFile());
        ASSERT_TRUE(controller->selectedSource());
    }
    void startLink()
    {
        pick(QStringLiteral("t1"));
        await(controller->startShare());
        ASSERT_EQ(controller->stage(), LanShareStage::active);
    }
    // Cancels the preparation from inside the server's start, so that the link just started is
    // no longer current when the start returns. Called before start(), so that it hears the
    // snapshot before the controller does.
    void cancelWhileStarting()
    {
        LanShareController *c = controller.get();
        QObject::connect(server.get(), &LanShareServer::snapshots, c, [c](const LanShareServerSnapshot &snapshot) {
            if (snapshot.isActive)
                c->cancelPreparation();
        });
    }
};

struct ControllerDestroyedCase {
    const char *name;
    // Starts the operation and waits until it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
    // What the fakes count once the gates opened, when the case checks it: archives given up,
    // tokens released.
    int disposals = -1;
    int releases = -1;
};

class ControllerDestroyedTest : public testing::TestWithParam<ControllerDestroyedCase> {};

TEST_P(ControllerDestroyedTest, AtEachWaitNothingCrashesAndNothingIsLeftHeld)
{
    const ControllerDestroyedCase &c = GetParam();
    Fixture f;
    c.reach(f);
    if (testing::Test::HasFatalFailure())
        return;
    if (f.pending)
        ASSERT_FALSE(f.pending->isReady()) << "the operation waits at its step";

    f.controller.reset();
    f.sources->openAll();
    f.picker->gate.open();
    f.addresses->gate.open();
    runEventsFor(100);
    if (f.pending)
        EXPECT_TRUE(spinUntil([&] { return f.pending->isReady(); })) << "the operation never ended";
    if (c.disposals >= 0)
        EXPECT_EQ(f.sources->disposals, c.disposals);
    if (c.releases >= 0)
        EXPECT_EQ(f.sources->releases, c.releases);
    EXPECT_TRUE(spinUntil([&] { return !f.server->isActive(); })) << "a link nobody shows any more is still served";
}

const ControllerDestroyedCase kControllerCases[] = {
    {"RefreshAtLoad",
     [](Fixture &f) {
         f.addresses->gate.close();
         f.start();
         ASSERT_EQ(f.addresses->loads, 1);
     }},
    // The picked token is released although nobody takes the pick any more.
    {"PickAtDialog",
     [](Fixture &f) {
         f.startAndLoad();
         f.picker->gate.close();
         f.picker->answer(fileNamed(QStringLiteral("late")));
         f.controller->requestPickFile();
         ASSERT_TRUE(f.controller->isPicking());
     },
     0, 1},
    {"PickAtReleasingThePrevious",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->releasing.close();
         f.picker->answer(fileNamed(QStringLiteral("t2")));
         f.controller->requestPickFile();
         ASSERT_EQ(f.sources->releases, 1);
     },
     0, 1},
    {"ClearAtRelease",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->releasing.close();
         f.controller->requestClearSelectedSource();
         ASSERT_EQ(f.sources->releases, 1);
     },
     0, 1},
    // The preparation that ends after the controller is gone is given up.
    {"StartAtPreparation",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->preparing.close();
         f.controller->requestStartShare();
         ASSERT_EQ(f.sources->prepares, 1);
     },
     1, 0},
    {"StartAtGivingUpAStalePreparation",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->preparing.close();
         f.controller->requestStartShare();
         f.controller->cancelPreparation();
         f.sources->disposing.close();
         f.sources->preparing.open();
         ASSERT_EQ(f.sources->disposals, 1);
     },
     1, 0},
    {"StartAtStoppingALinkCancelledWhileStarting",
     [](Fixture &f) {
         f.cancelWhileStarting();
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.controller->requestStartShare();
         ASSERT_TRUE(f.server->isActive()) << "the stop waits for its turn";
     },
     1, 0},
    {"StartAtDisposingALinkCancelledWhileStarting",
     [](Fixture &f) {
         f.cancelWhileStarting();
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->disposing.close();
         f.controller->requestStartShare();
         ASSERT_TRUE(spinUntil([&] { return f.sources->disposals == 1; }));
     },
     1, 0},
    {"StartAtDisposingAfterAFailedStart",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         await(f.server->dispose());
         f.sources->disposing.close();
         f.controller->requestStartShare();
         ASSERT_EQ(f.sources->disposals, 1);
     },
     1, 0},
    {"StopAtServerStop",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         f.controller->requestStopShare();
         ASSERT_TRUE(f.controller->isStopping());
         ASSERT_TRUE(f.server->isActive());
     }},
    {"StopAtCleanup",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         f.sources->disposing.close();
         f.controller->requestStopShare();
         ASSERT_TRUE(spinUntil([&] { return f.sources->disposals == 1; }));
     },
     1, 1},
    {"FinishingAnEndedLinkAtServerStop",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         LanShareServerSnapshot ended = f.server->snapshot();
         ended.isActive = false;
         ended.stopReason = LanShareStopReason::serverError;
         f.controller->applyServerSnapshot(ended);
         ASSERT_TRUE(f.controller->isStopping());
         ASSERT_TRUE(f.server->isActive());
     }},
    {"FinishingAnEndedLinkAtCleanup",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         f.sources->disposing.close();
         LanShareServerSnapshot ended = f.server->snapshot();
         ended.isActive = false;
         ended.stopReason = LanShareStopReason::serverError;
         f.controller->applyServerSnapshot(ended);
         ASSERT_TRUE(spinUntil([&] { return f.sources->disposals == 1; }));
     },
     1, 1},
    {"CloseAtServerDispose",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         f.pending = f.controller->close();
         ASSERT_TRUE(f.server->isActive());
     }},
    {"CloseAtCleanup",
     [](Fixture &f) {
         f.startAndLoad();
         f.startLink();
         f.sources->disposing.close();
         f.pending = f.controller->close();
         ASSERT_TRUE(spinUntil([&] { return f.sources->disposals == 1; }));
     },
     1, 1},
    // Close has released the selection and waits for the start held in its preparation.
    {"CloseAtTheOperationsStillRunning",
     [](Fixture &f) {
         f.startAndLoad();
         f.pick(QStringLiteral("t1"));
         f.sources->preparing.close();
         f.controller->requestStartShare();
         f.pending = f.controller->close();
         ASSERT_TRUE(spinUntil([&] { return f.server->isDisposed() && f.sources->releases == 1; }));
         runEventsFor(20);
     },
     1, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, ControllerDestroyedTest, testing::ValuesIn(kControllerCases),
                         [](const testing::TestParamInfo<ControllerDestroyedCase> &info) { return std::string(info.param.name); });

} // namespace
