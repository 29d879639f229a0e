#include "shell/app_binding.h"

#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/folder_archive_repository.h"
#include "modules/peer_transfer/services/folder_zip64_builder.h"
#include "modules/peer_transfer/services/native_file_picker.h"
#include "modules/peer_transfer/services/native_transfer_platform.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#include "modules/peer_transfer/services/shared_file_inbox.h"

#include "fake_host.h"
#include "support/async_test.h"
#include "support/recording_engine_api.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::peer_transfer;

namespace {

TEST(CompositionRoot, TransferClientRowsAreRegisteredOnceOverTheBindingsMessenger)
{
    QTemporaryDir dir;
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    channel::InProcessMessenger messenger;
    test::FakeHostChannel platformHost(QStringLiteral("wend.transfer/platform"), messenger);
    test::FakeHostChannel pickerHost(QStringLiteral("wend.transfer/file_picker"), messenger);
    test::RecordingEngineApi engineApi;
    core::ServiceRegistry registry;
    shell::AppBinding binding(store, &messenger, registry, engineApi);
    binding.dependencies();

    auto platform = registry.get<NativeTransferPlatform>();
    EXPECT_EQ(platform, registry.get<NativeTransferPlatform>());
    EXPECT_TRUE(registry.isRegistered<NativeFilePicker>());
    EXPECT_TRUE(registry.isRegistered<FolderZip64Builder>());
    EXPECT_TRUE(registry.isRegistered<FolderArchiveRepository>());
    EXPECT_TRUE(registry.isRegistered<SharedFileInbox>());
    EXPECT_TRUE(registry.isRegistered<DefaultDestinationRepository>());
    auto sharedFiles = registry.get<SharedFileCoordinator>();
    EXPECT_FALSE(sharedFiles->isStarted()) << "this host has no share function";

    // The clients speak to the host through the binding's messenger.
    platformHost.answerWith(channel::ChannelValue());
    test::await(platform->clearDefaultDestination());
    pickerHost.answerWith(channel::ChannelValue());
    EXPECT_FALSE(test::await(registry.get<NativeFilePicker>()->pickSingleFile()));
    // The screen-awake coordinator's first update came first.
    ASSERT_EQ(platformHost.calls.size(), 2);
    EXPECT_EQ(platformHost.calls[0].method, QStringLiteral("setKeepScreenAwake"));
    EXPECT_EQ(platformHost.calls[1].method, QStringLiteral("clearDefaultDestination"));

    // On this host a refresh never asks the host and nothing is ever pending.
    test::await(sharedFiles->refresh());
    EXPECT_FALSE(sharedFiles->claimPendingFile());
    EXPECT_EQ(pickerHost.calls.size(), 1);

    EXPECT_NO_THROW(test::await(binding.disposeAllServices()));
    EXPECT_TRUE(sharedFiles->isDisposed());
    EXPECT_EQ(platformHost.calls.size(), 2) << "nothing was pending, so nothing is released";
}

} // namespace
