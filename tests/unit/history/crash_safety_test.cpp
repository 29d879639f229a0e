#include "history_test_support.h"

#include "l10n/transfer_error_messages.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "unit/infrastructure/presence/stream_feed.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>

using namespace wendro;
using namespace wendro::history;
using wendro::test::await;
using wendro::test::spinUntil;

namespace {

class NoSessions : public peer_transfer::TransferSessionRepository {
public:
    std::shared_ptr<test::Feed<peer_transfer::TransferSnapshot>> feed =
        std::make_shared<test::Feed<peer_transfer::TransferSnapshot>>();
    core::Subscription<peer_transfer::TransferSnapshot> watch() override { return core::subscribeGenerator(test::generate(feed)); }
    QCoro::Task<void> cancel() override { co_return; }
    QCoro::Task<void> releaseSource(peer_transfer::TransferFile) override { co_return; }
    QCoro::Task<void> dispose() override { co_return; }
};

class CrashSafetyTest : public test::HistoryFileFixture {};

} // namespace

TEST_F(CrashSafetyTest, KilledWriterLeavesAConsistentFileAndRecoveryFinishesItsRow)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(HISTORY_CRASH_WRITER), {path()});
        ASSERT_TRUE(writer.waitForStarted(10000));
        QByteArray output;
        // Killed at a different point of its writing each round.
        const int rowsBeforeKill = 100 * (round + 1);
        ASSERT_TRUE(spinUntil(
            [&] {
                output += writer.readAllStandardOutput();
                return output.contains(QByteArray::number(rowsBeforeKill) + '\n') || writer.state() == QProcess::NotRunning;
            },
            60000));
        ASSERT_EQ(writer.state(), QProcess::Running) << output.toStdString();
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(10000));
        EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit);

        EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
        EXPECT_EQ(shell(QStringLiteral("SELECT count(*) >= %1 FROM transfer_history WHERE id LIKE 'row-%';").arg(rowsBeforeKill)),
                  QStringLiteral("1"));
        EXPECT_EQ(shell(QStringLiteral("SELECT is_in_progress FROM transfer_history WHERE id = 'peer:send:running';")),
                  QStringLiteral("1"));
    }

    auto repo = open();
    auto tracker = std::make_unique<PeerTransferHistoryTracker>(repo, std::make_shared<NoSessions>(),
                                                                [] { return QDateTime::fromMSecsSinceEpoch(77'000); });
    tracker->start();
    ASSERT_TRUE(spinUntil([&] {
        return shell(QStringLiteral("SELECT is_in_progress FROM transfer_history WHERE id = 'peer:send:running';"))
            == QStringLiteral("0");
    }));
    EXPECT_EQ(shell(QStringLiteral("SELECT result || ',' || failure_code || ',' || completed_at_ms || ',' || failure_message "
                                   "FROM transfer_history WHERE id = 'peer:send:running';")),
              QStringLiteral("failure,app_terminated,77000,") + l10n::transferHistoryErrorMessage(QStringLiteral("app_terminated")));
    const auto rows = await(repo->loadAll());
    EXPECT_EQ(rows.first().id, QStringLiteral("peer:send:running"));
    await(tracker->dispose());
    await(repo->dispose());
    EXPECT_EQ(shell(QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}
