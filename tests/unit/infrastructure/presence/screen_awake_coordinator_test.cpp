#include "infrastructure/screen_awake/transfer_screen_awake_coordinator.h"

#include "stream_feed.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;
using wendro::channel::OneShotEvent;
using wendro::test::await;
using wendro::test::Feed;
using Stage = PeerTransferStage;

namespace {

// Records every switch; a held call waits until release().
class RecordingPlatform : public ScreenAwakePlatform {
public:
    std::vector<bool> calls;
    bool failNext = false;
    bool holdCalls = false;
    OneShotEvent gate;

    QCoro::Task<void> setKeepScreenAwake(bool enabled) override
    {
        calls.push_back(enabled);
        if (holdCalls) {
            OneShotEvent g = gate;
            co_await g;
        }
        if (failNext) {
            failNext = false;
            throw std::runtime_error("host refused");
        }
    }
    void release()
    {
        holdCalls = false;
        gate.set({});
    }
};

TransferSnapshot at(Stage stage)
{
    TransferSnapshot s;
    s.stage = stage;
    return s;
}

class ScreenAwakeTest : public ::testing::Test {
protected:
    void started()
    {
        coordinator.start();
        wendro::test::drainEvents();
    }
    void snapshot(Stage stage)
    {
        feed->push(at(stage));
        wendro::test::drainEvents();
    }

    std::shared_ptr<Feed<TransferSnapshot>> feed = std::make_shared<Feed<TransferSnapshot>>();
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
    TransferScreenAwakeCoordinator coordinator{[this] { return wendro::core::subscribeGenerator(wendro::test::generate(feed)); }, platform};
};

struct SequenceCase {
    const char *title;
    std::vector<Stage> stages;
    std::vector<bool> calls; // after the first "false" of the start
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.title; }

class SnapshotSequence : public ScreenAwakeTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SnapshotSequence, StageChangesGiveKeepAwakeCalls)
{
    started();
    for (Stage stage : GetParam().stages)
        snapshot(stage);
    std::vector<bool> expected{false};
    expected.insert(expected.end(), GetParam().calls.begin(), GetParam().calls.end());
    EXPECT_EQ(platform->calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SnapshotSequence,
    ::testing::Values(
        SequenceCase{"idle snapshots send nothing more", {Stage::idle, Stage::ready, Stage::selecting}, {}},
        SequenceCase{"a whole transfer that completes",
                     {Stage::connecting, Stage::waiting, Stage::transferring, Stage::verifying, Stage::committing,
                      Stage::completed},
                     {true, false}},
        SequenceCase{"failed", {Stage::transferring, Stage::failed}, {true, false}},
        SequenceCase{"cancelled then a new transfer", {Stage::waiting, Stage::cancelled, Stage::connecting},
                     {true, false, true}}));

TEST_F(ScreenAwakeTest, TwoSourcesKeepTheDisplayAwakeUntilBothEnd)
{
    started();
    snapshot(Stage::transferring);
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    wendro::test::drainEvents();
    snapshot(Stage::completed);
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true}));
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, false);
    wendro::test::drainEvents();
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true, false}));
}

TEST_F(ScreenAwakeTest, TogglesDuringACallEndWithTheFinalValue)
{
    started();
    platform->holdCalls = true;
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    wendro::test::drainEvents();
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, false);
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, false);
    platform->release();
    wendro::test::drainEvents();
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(coordinator.lastApplied(), false);
}

TEST_F(ScreenAwakeTest, FailedCallIsSentAgainByTheNextUpdate)
{
    started();
    platform->failNext = true;
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    wendro::test::drainEvents();
    EXPECT_EQ(coordinator.lastApplied(), false);
    snapshot(Stage::transferring);
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(coordinator.lastApplied(), true);
}

TEST_F(ScreenAwakeTest, StreamErrorOrEndMakesThePeerTransferInactive)
{
    started();
    snapshot(Stage::transferring);
    feed->fail("session stream broke");
    wendro::test::drainEvents();
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true, false}));
}

TEST_F(ScreenAwakeTest, DisposeSwitchesOffOnlyWhenNeeded)
{
    started();
    snapshot(Stage::transferring);
    await(coordinator.dispose());
    EXPECT_EQ(platform->calls, (std::vector<bool>{false, true, false}));
    await(coordinator.dispose());
    coordinator.setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    snapshot(Stage::transferring);
    EXPECT_EQ(platform->calls.size(), 3u);

    TransferScreenAwakeCoordinator idle{[this] { return wendro::core::subscribeGenerator(wendro::test::generate(feed)); }, platform};
    idle.start();
    wendro::test::drainEvents();
    await(idle.dispose());
    EXPECT_EQ(platform->calls.size(), 4u); // the start's false only
}

// A switch queued behind one the host still answers gets its turn after the coordinator went
// away: it touches nothing of it and asks the host nothing more.
TEST_F(ScreenAwakeTest, ASwitchWhoseTurnComesAfterTheCoordinatorWentAwayDoesNothing)
{
    auto gone = std::make_unique<TransferScreenAwakeCoordinator>(
        [this] { return wendro::core::subscribeGenerator(wendro::test::generate(feed)); }, platform);
    platform->holdCalls = true;
    gone->start();
    wendro::test::drainEvents();
    ASSERT_EQ(platform->calls, std::vector<bool>{false});
    gone->setSourceActive(TransferScreenAwakeSource::lanShareDownload, true);
    gone.reset();
    platform->release();
    wendro::test::drainEvents();
    EXPECT_EQ(platform->calls, std::vector<bool>{false});
}

TEST_F(ScreenAwakeTest, FailureOfTheFinalSwitchReachesDispose)
{
    started();
    snapshot(Stage::transferring);
    platform->failNext = true;
    EXPECT_THROW(await(coordinator.dispose()), std::runtime_error);
}

} // namespace
