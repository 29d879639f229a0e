#include "root/app_binding.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/history_store/transfer_history_repository.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/presence/quick_text_coordinator.h"
#include "infrastructure/screen_awake/transfer_screen_awake_coordinator.h"
#include "infrastructure/transfer/generated_engine_transfer_bridge.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "l10n/app_locale_controller.h"
#include "modules/device_groups/services/device_directory_coordinator.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "modules/peer_transfer/bindings/peer_transfer_binding.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/incoming_transfer_coordinator.h"
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"
#include "modules/peer_transfer/services/navigator_dialog_host.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_presenter.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_store.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"
#include "modules/peer_transfer/services/shared_file_inbox.h"

#include "support/async_test.h"
#include "support/fake_host.h"
#include "support/recording_engine_api.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::peer_transfer;

namespace {

// The host's presence activity calls, which the presence lifecycle's start on registration
// makes, and the resumable coordinator's sweep of stale partial receives at its start are left
// out where a test looks at the other calls.
QList<channel::MethodCall> withoutPresence(const QList<channel::MethodCall> &calls)
{
    QList<channel::MethodCall> rest;
    for (const auto &call : calls) {
        if (call.method != QStringLiteral("startPresencePlatform") && call.method != QStringLiteral("stopPresencePlatform")
            && call.method != QStringLiteral("discardStalePartialReceives"))
            rest.append(call);
    }
    return rest;
}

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
    const auto calls = withoutPresence(platformHost.calls);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].method, QStringLiteral("setKeepScreenAwake"));
    EXPECT_EQ(calls[1].method, QStringLiteral("clearDefaultDestination"));
    // The resumable coordinator's start asked the host once to drop partial receives, keeping
    // none: nothing is stored.
    const auto sweeps = std::count_if(platformHost.calls.begin(), platformHost.calls.end(), [](const auto &call) {
        return call.method == QStringLiteral("discardStalePartialReceives")
               && call.arguments.toMap().value(QStringLiteral("keepTransferIds")) == channel::ChannelValue(channel::ChannelList{});
    });
    EXPECT_EQ(sweeps, 1);

    // On this host a refresh never asks the host and nothing is ever pending.
    test::await(sharedFiles->refresh());
    EXPECT_FALSE(sharedFiles->claimPendingFile());
    EXPECT_EQ(pickerHost.calls.size(), 1);

    EXPECT_NO_THROW(test::await(binding.disposeAllServices()));
    EXPECT_TRUE(sharedFiles->isDisposed());
    EXPECT_EQ(withoutPresence(platformHost.calls).size(), 2) << "nothing was pending, so nothing is released";
}


// The rows of the root, in the order it registers them.
struct RootRow {
    int number;
    const char *type;
    std::function<bool(core::ServiceRegistry &)> registered;
    std::function<bool(core::ServiceRegistry &)> sameEachTime;
    // Makes the row's registration fail; none for the language controller, which the root
    // leaves alone when its type is registered already.
    std::function<void(core::ServiceRegistry &)> block;
};

template<typename T>
RootRow row(int number, const char *type, bool blockable = true)
{
    RootRow r{number, type, [](core::ServiceRegistry &registry) { return registry.isRegistered<T>(); },
              [](core::ServiceRegistry &registry) {
                  auto first = registry.find<T>();
                  return first && first == registry.find<T>();
              },
              {}};
    if (blockable)
        r.block = [](core::ServiceRegistry &registry) {
            registry.lazyPut<T>([]() -> std::shared_ptr<T> { throw core::StateError(QStringLiteral("blocked")); });
        };
    return r;
}

const std::vector<RootRow> &rootRows()
{
    static const std::vector<RootRow> rows = {
        row<core::PreferencesStore>(1, "PreferencesStore"),
        row<l10n::AppLocaleController>(2, "AppLocaleController", false),
        row<network::NetworkInterfaceService>(3, "NetworkInterfaceService"),
        row<NativeFilePicker>(4, "NativeFilePicker"),
        row<NativeTransferPlatform>(5, "NativeTransferPlatform"),
        row<TransferSessionRepository>(6, "TransferSessionRepository"),
        row<FolderZip64Builder>(7, "FolderZip64Builder"),
        row<FolderArchiveRepository>(8, "FolderArchiveRepository"),
        row<history::TransferHistoryRepository>(9, "TransferHistoryRepository"),
        row<device_groups::DeviceGroupRepository>(10, "DeviceGroupRepository"),
        row<history::PeerTransferHistoryTracker>(11, "PeerTransferHistoryTracker"),
        row<TransferScreenAwakeCoordinator>(12, "TransferScreenAwakeCoordinator"),
        row<SharedFileInbox>(13, "SharedFileInbox"),
        row<SharedFileCoordinator>(14, "SharedFileCoordinator"),
        row<PeerTrustStore>(15, "PeerTrustStore"),
        row<PeerPresenceRepository>(16, "PeerPresenceRepository"),
        row<QuickTextCoordinator>(18, "QuickTextCoordinator"),
        row<PeerPresenceLifecycle>(19, "PeerPresenceLifecycle"),
        row<DefaultDestinationRepository>(20, "DefaultDestinationRepository"),
        row<device_groups::DeviceDirectoryCoordinator>(21, "DeviceDirectoryCoordinator"),
        row<NavigatorDialogHost>(22, "NavigatorDialogHost"),
        row<IncomingTransferPresenter>(23, "IncomingTransferPresenter"),
        row<ResumableTransferStore>(24, "ResumableTransferStore"),
        row<ResumableTransferPresenter>(25, "ResumableTransferPresenter"),
        row<ResumableTransferCoordinator>(26, "ResumableTransferCoordinator"),
        row<IncomingTransferCoordinator>(27, "IncomingTransferCoordinator"),
        row<PeerTransferController>(28, "PeerTransferController"),
    };
    return rows;
}

// The steps of the shutdown, in their order, with the row that makes each one's service.
struct StepRow {
    int row;
    const char *service;
};
const StepRow kSteps[] = {
    {21, "DeviceDirectoryCoordinator"},
    {14, "SharedFileCoordinator"},
    {18, "QuickTextCoordinator"},
    {27, "IncomingTransferCoordinator"},
    {26, "ResumableTransferCoordinator"},
    {11, "PeerTransferHistoryTracker"},
    {12, "TransferScreenAwakeCoordinator"},
    {6, "TransferSessionRepository"},
    {9, "TransferHistoryRepository"},
    {10, "DeviceGroupRepository"},
};

// What a failure is, for comparing results: a platform error's code, else the message.
QString failureOf(const std::function<void()> &run)
{
    try {
        run();
        return QString();
    } catch (const core::PlatformException &e) {
        return QStringLiteral("platform:") + e.code();
    } catch (const core::AppError &e) {
        return e.message();
    }
}

// A binding over a host that accepts every platform call and a recording engine.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
        engineApi.log = &log;
        bindingOwner = std::make_unique<shell::AppBinding>(store, &messenger, registry, engineApi);
    }
    // Work a test left running (database loads among it) ends before the services go away.
    void TearDown() override
    {
        if (!binding().hasRun())
            return;
        try {
            test::await(binding().disposeAllServices());
        } catch (const core::AppError &) {
            // A root stopped early leaves steps without a service; the test checked that.
        }
        test::runEventsFor(300);
    }

    QTemporaryDir dir;
    std::shared_ptr<core::PreferencesStore> store;
    QStringList log;
    test::RecordingEngineApi engineApi;
    channel::InProcessMessenger messenger;
    test::FakeHostChannel platformHost{QStringLiteral("wend.transfer/platform"), messenger};
    test::FakeHostChannel pickerHost{QStringLiteral("wend.transfer/file_picker"), messenger};
    core::ServiceRegistry registry;
    std::unique_ptr<shell::AppBinding> bindingOwner;
    shell::AppBinding &binding() { return *bindingOwner; }

    QStringList platformMethods() const
    {
        QStringList methods;
        for (const auto &call : platformHost.calls)
            methods.append(call.method);
        return methods;
    }
};

TEST_F(RootFixture, TheTransferControllerIsStartedLastAndClosedFirst)
{
    binding().dependencies();
    auto controller = registry.get<PeerTransferController>();
    EXPECT_EQ(controller, binding().peerTransferController());
    EXPECT_TRUE(controller->isStarted()) << "registering it ran its start hook";
    // The home and device-transfer bindings find it registered and change nothing.
    PeerTransferBinding::registerController(registry);
    EXPECT_EQ(registry.get<PeerTransferController>(), controller);
    ASSERT_FALSE(binding().shutdownSequence().steps().empty());
    EXPECT_EQ(binding().shutdownSequence().steps().front().name, QStringLiteral("PeerTransferController.close"));
    test::await(binding().disposeAllServices());
    EXPECT_TRUE(controller->isClosed());
}

TEST_F(RootFixture, ShutdownEndsOnceTheLastSettingsAreOnDisk)
{
    binding().dependencies();
    // Writes that nobody waits for, asked for just before the window closes: more of them than
    // the services' own shutdown takes time for.
    for (int i = 1; i <= 100; ++i)
        core::runDetached(
            [](std::shared_ptr<core::PreferencesStore> prefs, int i) -> QCoro::Task<void> {
                co_await prefs->setString(QStringLiteral("wend.transfer.device_alias.v1"), QStringLiteral("Name %1").arg(i));
            }(store, i),
            QStringLiteral("test write"));
    // This fake engine has no presence engine, so the sequence ends with that failure; the
    // settings are written all the same.
    EXPECT_THROW(test::await(binding().shutdown()), std::exception);
    EXPECT_FALSE(store->isWriting());
    QFile file(store->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("wendro.wend.transfer.device_alias.v1")),
              QJsonValue(QStringLiteral("Name 100")));
}

TEST(PeerTransferBindingRegistration, RegistersLazilyOnlyWithItsFourServices)
{
    core::ServiceRegistry registry;
    PeerTransferBinding::registerController(registry);
    EXPECT_FALSE(registry.isRegistered<PeerTransferController>());
}

TEST_F(RootFixture, EveryRowIsOneInstanceTheBridgeIsHiddenAndTheEngineIsFirstAskedAfterTheWiring)
{
    binding().dependencies();
    EXPECT_TRUE(engineApi.calls.isEmpty()) << "nothing calls into the engine while the services are wired: "
                                           << engineApi.calls.join(u',').toStdString();

    for (const RootRow &r : rootRows())
        EXPECT_TRUE(r.sameEachTime(registry)) << r.number << ' ' << r.type;
    EXPECT_EQ(registry.size(), rootRows().size()) << "no other entry, no placeholder";
    EXPECT_FALSE(registry.isRegistered<GeneratedEngineTransferBridge>());

    // The history tracker, the screen-awake coordinator, the resumable coordinator and the
    // transfer controller listen to the session's snapshots: on a later turn that creates the
    // one session engine and watches it, once for each.
    ASSERT_TRUE(test::spinUntil([&] { return engineApi.openStreams() == 4; }));
    EXPECT_EQ(engineApi.calls.mid(0, 5),
              (QStringList{QStringLiteral("createTransferSessionEngine"), QStringLiteral("watchSnapshots 77"),
                           QStringLiteral("watchSnapshots 77"), QStringLiteral("watchSnapshots 77"),
                           QStringLiteral("watchSnapshots 77")}));
    // The presence lifecycle asked for presence on its registration: over the same session
    // engine (the fake engine refuses presence engines, so that start fails and is undone).
    ASSERT_TRUE(test::spinUntil([&] { return platformMethods().contains(QStringLiteral("stopPresencePlatform")); }));
    EXPECT_EQ(engineApi.calls.count(QStringLiteral("createTransferSessionEngine")), 1);
    EXPECT_TRUE(engineApi.calls.contains(QStringLiteral("createPresenceEngine 77")));
    EXPECT_LT(platformMethods().indexOf(QStringLiteral("startPresencePlatform")),
              platformMethods().indexOf(QStringLiteral("stopPresencePlatform")));
    platformHost.calls = withoutPresence(platformHost.calls);

    // A transfer under way keeps the display awake through the platform client; the end of it
    // lets it sleep again.
    engine::TransferSnapshotDto running;
    running.stage = engine::TransferStageDto::transferring;
    engineApi.push(running);
    ASSERT_TRUE(test::spinUntil([&] { return withoutPresence(platformHost.calls).size() == 2; }));
    engine::TransferSnapshotDto done;
    done.stage = engine::TransferStageDto::completed;
    engineApi.push(done);
    ASSERT_TRUE(test::spinUntil([&] { return withoutPresence(platformHost.calls).size() == 3; }));
    QList<bool> switched;
    for (const auto &call : withoutPresence(platformHost.calls)) {
        ASSERT_EQ(call.method, QStringLiteral("setKeepScreenAwake"));
        switched.append(call.arguments.toMap().value(QStringLiteral("enabled")).toBool());
    }
    EXPECT_EQ(switched, (QList<bool>{false, true, false}));
}

TEST_F(RootFixture, PresenceStartsThroughTheHostsActivityAndOnTheSessionEngineOfTheBridge)
{
    binding().dependencies();
    auto presence = registry.get<PeerPresenceRepository>();
    // The fake engine refuses presence engines, so the start fails after asking for one.
    EXPECT_THROW(test::await(presence->startPresence(QStringLiteral("desk"), PeerPlatform::linux, true)),
                 core::StateError);
    EXPECT_EQ(engineApi.calls.count(QStringLiteral("createTransferSessionEngine")), 1)
        << "the session repository and presence share one session engine";
    EXPECT_TRUE(engineApi.calls.contains(QStringLiteral("createPresenceEngine 77")));
    const QStringList methods = platformMethods();
    ASSERT_TRUE(methods.contains(QStringLiteral("startPresencePlatform")));
    ASSERT_TRUE(methods.contains(QStringLiteral("stopPresencePlatform")));
    EXPECT_LT(methods.indexOf(QStringLiteral("startPresencePlatform")), methods.indexOf(QStringLiteral("stopPresencePlatform")));
}

TEST_F(RootFixture, TheFolderPanelOfTheDefaultDestinationIsAForegroundOperationOfTheLifecycle)
{
    binding().dependencies();
    auto lifecycle = registry.get<PeerPresenceLifecycle>();
    EXPECT_EQ(lifecycle, binding().presenceLifecycle());
    std::optional<int> countDuringPanel;
    platformHost.answer = [&](const channel::MethodCall &call) {
        if (call.method == QStringLiteral("pickDestinationDirectory"))
            countDuringPanel = lifecycle->foregroundOperationCount();
        return channel::ChannelReply::success({});
    };
    EXPECT_FALSE(test::await(registry.get<DefaultDestinationRepository>()->pickDestinationDirectory()));
    EXPECT_EQ(countDuringPanel, 1);
    EXPECT_EQ(lifecycle->foregroundOperationCount(), 0);
}

TEST_F(RootFixture, ShutdownDisposesPresenceThroughTheLifecycleThenRunsTheSequence)
{
    binding().dependencies();
    auto lifecycle = registry.get<PeerPresenceLifecycle>();
    auto presence = registry.get<PeerPresenceRepository>();
    auto quickText = registry.get<QuickTextCoordinator>();
    ASSERT_TRUE(test::spinUntil([&] { return platformMethods().contains(QStringLiteral("stopPresencePlatform")); }));

    EXPECT_NO_THROW(test::await(binding().shutdown()));
    EXPECT_TRUE(lifecycle->isDisposed());
    EXPECT_FALSE(lifecycle->active());
    EXPECT_EQ(failureOf([&] { test::await(presence->startBrowsing()); }), QStringLiteral("platform:disposed"));
    EXPECT_TRUE(quickText->isDisposed());
    EXPECT_TRUE(registry.get<SharedFileCoordinator>()->isDisposed());
    EXPECT_TRUE(engineApi.calls.contains(QStringLiteral("dispose 77"))) << "the sequence ran to its last step";

    // Once only: a second shutdown adds nothing.
    const QStringList before = engineApi.calls;
    EXPECT_NO_THROW(test::await(binding().shutdown()));
    EXPECT_EQ(engineApi.calls, before);
}

TEST_F(RootFixture, ShutdownWithoutTheLifecycleRunsTheSequenceDirectly)
{
    const auto lifecycleRow = std::find_if(rootRows().begin(), rootRows().end(),
                                           [](const RootRow &r) { return r.number == 19; });
    ASSERT_NE(lifecycleRow, rootRows().end());
    lifecycleRow->block(registry);
    EXPECT_THROW(binding().dependencies(), core::StateError);
    EXPECT_FALSE(binding().presenceLifecycle());
    // The directory's, the incoming and the resumable coordinators' rows come after the
    // lifecycle's, so only their steps fail; the resumable coordinator's is the last of them.
    EXPECT_EQ(failureOf([&] { test::await(binding().shutdown()); }),
              QStringLiteral("ResumableTransferCoordinator not initialised"));
    EXPECT_TRUE(registry.get<SharedFileCoordinator>()->isDisposed());
    EXPECT_TRUE(registry.get<QuickTextCoordinator>()->isDisposed());
}

// The root stops at a row whose registration fails: the rows before it stay registered, none
// after it is made, and the shutdown fails the steps of the rows never reached as not
// initialised while still running the others.
class RootStopsAtRow : public RootFixture, public ::testing::WithParamInterface<int> {};

TEST_P(RootStopsAtRow, EarlierRowsStayLaterOnesAreNeverMadeAndShutdownStillRunsEveryStep)
{
    const std::vector<RootRow> &rows = rootRows();
    const std::size_t blocked = static_cast<std::size_t>(GetParam());
    const RootRow &stop = rows[blocked];
    ASSERT_TRUE(stop.block);
    stop.block(registry);

    EXPECT_THROW(binding().dependencies(), core::StateError) << stop.type;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == blocked)
            continue;
        EXPECT_EQ(rows[i].registered(registry), i < blocked) << "stopped at " << stop.type << ", row " << rows[i].type;
    }

    QString expected;
    for (const StepRow &step : kSteps) {
        if (step.row >= stop.number)
            expected = QString::fromLatin1(step.service) + QStringLiteral(" not initialised");
    }
    EXPECT_EQ(failureOf([&] { test::await(binding().disposeAllServices()); }), expected) << stop.type;
    // The session is the last step; whenever its row ran, its engine session was disposed.
    EXPECT_EQ(engineApi.calls.contains(QStringLiteral("dispose 77")), stop.number > 6) << stop.type;
}

std::vector<int> blockableRows()
{
    std::vector<int> indices;
    for (std::size_t i = 0; i < rootRows().size(); ++i) {
        if (rootRows()[i].block)
            indices.push_back(static_cast<int>(i));
    }
    return indices;
}

INSTANTIATE_TEST_SUITE_P(EachRow, RootStopsAtRow, ::testing::ValuesIn(blockableRows()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(rootRows()[static_cast<std::size_t>(info.param)].type);
                         });

// An inbox that records its disposal (and whether Quick Text was disposed by then) and can
// refuse it.
class RecordingInbox : public SharedFileInbox {
public:
    QStringList *log = nullptr;
    std::function<bool()> quickTextDisposed;
    bool fail = false;

    QCoro::Task<std::optional<TransferFile>> takeSharedFile() override { co_return std::nullopt; }
    void dispose() override
    {
        log->append(QStringLiteral("inbox.dispose quickTextDisposed=%1").arg(quickTextDisposed() ? 1 : 0));
        if (fail)
            throw core::StateError(QStringLiteral("inbox refused"));
    }
};

struct ShutdownCase {
    const char *name;
    bool sharedFails;
    bool screenAwakeFails;
    bool sessionFails;
    const char *expected; // empty: the sequence succeeds
};

class Shutdown : public RootFixture, public ::testing::WithParamInterface<ShutdownCase> {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        inbox = std::make_shared<RecordingInbox>();
        inbox->log = &log;
        inbox->quickTextDisposed = [this] { return quickText && quickText->isDisposed(); };
        // The inbox that the root finds registered is the one its shared-file coordinator uses.
        registry.put<SharedFileInbox>(inbox);
        platformHost.answer = [this](const channel::MethodCall &call) {
            if (call.method != QStringLiteral("setKeepScreenAwake"))
                return channel::ChannelReply::success({});
            const bool enabled = call.arguments.toMap().value(QStringLiteral("enabled")).toBool();
            if (!enabled && quickText && quickText->isDisposed()) {
                log.append(QStringLiteral("platform.setKeepScreenAwake off quickTextDisposed=1"));
                if (keepAwakeRefused)
                    return channel::ChannelReply::error(QStringLiteral("keep_awake_refused"), QStringLiteral("no"));
            }
            return channel::ChannelReply::success({});
        };
    }

    // Wires the root and starts a transfer, so that shutdown has the display to release.
    void wireWithATransferUnderWay()
    {
        binding().dependencies();
        quickText = registry.get<QuickTextCoordinator>();
        // The history tracker, the screen-awake and resumable coordinators and the controller.
        ASSERT_TRUE(test::spinUntil([&] { return engineApi.openStreams() == 4; }));
        engine::TransferSnapshotDto running;
        running.stage = engine::TransferStageDto::transferring;
        engineApi.push(running);
        auto screenAwake = registry.get<TransferScreenAwakeCoordinator>();
        ASSERT_TRUE(test::spinUntil([&] { return screenAwake->lastApplied() == std::optional<bool>(true); }));
        log.clear();
    }

    std::shared_ptr<RecordingInbox> inbox;
    std::shared_ptr<QuickTextCoordinator> quickText;
    bool keepAwakeRefused = false;
};

TEST_P(Shutdown, EveryStepRunsInOrderAndTheLastFailureIsTheResult)
{
    const ShutdownCase &c = GetParam();
    wireWithATransferUnderWay();
    inbox->fail = c.sharedFails;
    keepAwakeRefused = c.screenAwakeFails;
    if (c.sessionFails)
        engineApi.failDispose = engine::TransferApiError{StableErrorCode::internal, false, false, QStringLiteral("x")};

    // The whole table, in the order the application tears down; later services fill their
    // own slots.
    EXPECT_EQ(binding().shutdownSequence().slotNames(),
              (QStringList{QStringLiteral("PeerTransferController.close"), QStringLiteral("LanShareController.close"),
                           QStringLiteral("DeviceDirectoryCoordinator.dispose"), QStringLiteral("SharedFileCoordinator.dispose"),
                           QStringLiteral("QuickTextCoordinator.dispose"), QStringLiteral("IncomingTransferCoordinator.dispose"),
                           QStringLiteral("ResumableTransferCoordinator.dispose"),
                           QStringLiteral("PeerTransferHistoryTracker.dispose"),
                           QStringLiteral("TransferScreenAwakeCoordinator.dispose"),
                           QStringLiteral("TransferSessionRepository.dispose"),
                           QStringLiteral("TransferHistoryRepository.dispose"), QStringLiteral("DeviceGroupRepository.dispose")}));
    QStringList names;
    for (const auto &step : binding().shutdownSequence().steps())
        names.append(step.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("PeerTransferController.close"), QStringLiteral("LanShareController.close"),
                                  QStringLiteral("DeviceDirectoryCoordinator.dispose"),
                                  QStringLiteral("SharedFileCoordinator.dispose"), QStringLiteral("QuickTextCoordinator.dispose"),
                                  QStringLiteral("IncomingTransferCoordinator.dispose"),
                                  QStringLiteral("ResumableTransferCoordinator.dispose"),
                                  QStringLiteral("PeerTransferHistoryTracker.dispose"),
                                  QStringLiteral("TransferScreenAwakeCoordinator.dispose"),
                                  QStringLiteral("TransferSessionRepository.dispose"),
                                  QStringLiteral("TransferHistoryRepository.dispose"),
                                  QStringLiteral("DeviceGroupRepository.dispose")}));

    EXPECT_EQ(failureOf([&] { test::await(binding().disposeAllServices()); }), QString::fromLatin1(c.expected)) << c.name;
    // Quick Text is disposed after the shared files and before the display is released; the
    // engine session goes last.
    EXPECT_EQ(log, (QStringList{QStringLiteral("inbox.dispose quickTextDisposed=0"),
                                QStringLiteral("platform.setKeepScreenAwake off quickTextDisposed=1"),
                                QStringLiteral("engine.dispose 77")}))
        << c.name;
    EXPECT_TRUE(registry.get<SharedFileCoordinator>()->isDisposed());
    EXPECT_TRUE(quickText->isDisposed());

    // Every operation acts once: a second run completes without effect, whatever failed before.
    log.clear();
    const auto platformCalls = platformHost.calls.size();
    EXPECT_EQ(failureOf([&] { test::await(binding().disposeAllServices()); }), QString()) << c.name;
    EXPECT_TRUE(log.isEmpty()) << c.name << ": " << log.join(u',').toStdString();
    EXPECT_EQ(platformHost.calls.size(), platformCalls) << c.name;
    EXPECT_EQ(registry.size(), rootRows().size()) << "shutdown removes no entry";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Shutdown,
    ::testing::Values(ShutdownCase{"none", false, false, false, ""},
                      ShutdownCase{"shared files only", true, false, false, "inbox refused"},
                      ShutdownCase{"shared files and keep-awake", true, true, false, "platform:keep_awake_refused"},
                      ShutdownCase{"shared files and session", true, false, true, "platform:internal"},
                      ShutdownCase{"keep-awake only", false, true, false, "platform:keep_awake_refused"},
                      ShutdownCase{"every step that can fail", true, true, true, "platform:internal"}),
    [](const ::testing::TestParamInfo<ShutdownCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

} // namespace
