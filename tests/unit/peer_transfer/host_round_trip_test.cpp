// The application's picker and platform clients against the real Linux host: its channel
// handlers on an in-process messenger, with only the file panel replaced.
#include "../host/platform_test_support.h"

#include "channel/binary_messenger.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "modules/peer_transfer/services/method_channel_native_file_picker.h"
#include "modules/peer_transfer/services/method_channel_native_transfer_platform.h"
#include "support/async_test.h"

#include <QFile>
#include <QPointer>

#include <functional>

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;
using wendro::channel::InProcessMessenger;
using wendro::host::MainWindow;
using wendro::host::test::PlatformFixture;

namespace {

class HostRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = new MainWindow(std::move(fixture.platform));
        wendro::host::registerFilePickerChannel(messenger, window);
        wendro::host::registerTransferPlatformChannel(messenger, window);
    }
    void TearDown() override { delete window.data(); }

    QCoro::Task<PlatformOperationResultDto> run(PlatformOperationKindDto kind, QString token)
    {
        return platform.dispatch(PlatformOperationDto::withToken(kind, std::move(token)));
    }

    PlatformFixture fixture;
    InProcessMessenger messenger;
    QPointer<MainWindow> window;
    MethodChannelNativeTransferPlatform platform{messenger};
    MethodChannelNativeFilePicker picker{messenger, &platform};
};

} // namespace

TEST_F(HostRoundTrip, PickedFileIsOpenedReadAndReleasedThroughTheHost)
{
    const QByteArray content("round trip through the host\n");
    const QString file = fixture.writeFile(QStringLiteral("pick/report.txt"), 0);
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }

    // The user picks the file in the host's panel.
    QCoro::Task<std::optional<TransferFile>> picking = picker.pickSingleFile();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
    EXPECT_EQ(fixture.presenter->panels[0].kind, wendro::host::FilePanelKind::SingleFile);
    fixture.presenter->complete(file);
    const std::optional<TransferFile> picked = wendro::test::await(std::move(picking));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->displayName, QStringLiteral("report.txt"));
    EXPECT_EQ(picked->sizeBytes, content.size());
    EXPECT_EQ(picked->kind, TransferSourceKind::file);
    ASSERT_FALSE(picked->sourceToken.isEmpty());

    // The token opens to a readable path with the picked content.
    const PlatformOperationResultDto opened =
        wendro::test::await(run(PlatformOperationKindDto::openSource, picked->sourceToken));
    ASSERT_FALSE(opened.errorCode) << opened.message.value_or(QString()).toStdString();
    ASSERT_TRUE(opened.path);
    EXPECT_EQ(opened.platformHandleType, PlatformHandleTypeDto::linuxPath);
    QFile in(*opened.path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), content);
    in.close();

    // Released, the token is gone: a second release is a no-op and opening fails.
    const PlatformOperationResultDto released =
        wendro::test::await(run(PlatformOperationKindDto::releaseSource, picked->sourceToken));
    EXPECT_FALSE(released.errorCode);
    EXPECT_EQ(released.cleanupResult, QStringLiteral("source_released"));
    EXPECT_EQ(wendro::test::await(run(PlatformOperationKindDto::releaseSource, picked->sourceToken)).cleanupResult,
              QStringLiteral("already_released"));
    const PlatformOperationResultDto gone =
        wendro::test::await(run(PlatformOperationKindDto::openSource, picked->sourceToken));
    EXPECT_EQ(gone.errorCode, StableErrorCode::fileAccessLost);
    EXPECT_EQ(gone.message, QStringLiteral("The source token is no longer available."));
    EXPECT_FALSE(gone.path);
    // A picked file belongs to the user: releasing its token never deletes it.
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(HostRoundTrip, CancelledPanelsGiveNothingAndLeaveNoToken)
{
    const std::function<QCoro::Task<std::optional<TransferFile>>()> pickers[] = {
        [this] { return picker.pickSingleFile(); },
        [this] { return picker.pickFolder(1 << 20); },
    };
    for (const auto &pick : pickers) {
        QCoro::Task<std::optional<TransferFile>> picking = pick();
        ASSERT_TRUE(wendro::test::spinUntil([&] { return !fixture.presenter->panels.empty(); }));
        fixture.presenter->complete(std::nullopt);
        // The host answers a cancel, so the pick ends (and frees the panel slot for the next).
        bool ended = false;
        std::optional<TransferFile> result;
        auto finish = [](QCoro::Task<std::optional<TransferFile>> task, bool &ended,
                         std::optional<TransferFile> &result) -> QCoro::Task<void> {
            result = co_await std::move(task);
            ended = true;
        };
        QCoro::Task<void> waiting = finish(std::move(picking), ended, result);
        ASSERT_TRUE(wendro::test::spinUntil([&] { return ended; }));
        EXPECT_FALSE(result);
        EXPECT_TRUE(window->transferPlatform().tables().sourceHandles.empty());
    }
}
