/*
 * Drives the program's transfer, presence, history and device directory services from JSON
 * commands, so that a script can act on them and read back what happened. build() wires the
 * services together and must end before the first command; run() then turns each command into one
 * reply, and dispose() takes the services down. Follower coroutines store the latest peers and
 * offers and every transfer snapshot, and the query commands read that stored state, so peers and
 * offers stay empty until "start" has run. The panels, the incoming dialog and the resume prompt
 * are replaced by presenters that the script answers.
 */
#include "probe_instance.h"

#include "scripted_file_panel_presenter.h"

#include "channel/binary_messenger.h"
#include "core/database/database_worker.h"
#include "core/errors.h"
#include "engine/engine_bridge.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "host/platform/production_platform_options.h"
#include "host/receive/linux_receive_service.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/engine_peer_presence_repository.h"
#include "infrastructure/presence/native_transfer_presence_activity.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "infrastructure/presence/quick_text_coordinator.h"
#include "infrastructure/transfer/engine_transfer_session_repository.h"
#include "infrastructure/transfer/generated_engine_transfer_bridge.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "modules/device_groups/services/device_directory_coordinator.h"
#include "modules/device_groups/services/sqlite_device_group_repository.h"
#include "modules/history/services/peer_transfer_history_tracker.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/incoming_transfer_coordinator.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_store.h"
#include "modules/peer_transfer/services/resumable/stored_resumable_transfer_coordinator.h"

#include <QClipboard>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>

namespace wendro::e2e {

using namespace peer_transfer;

// The Quick Text coordinator's toasts, counted.
class RecordingToasts : public ToastPresenter {
public:
    void showSuccess(const QString &) override { ++successes; }
    void showFailure(const QString &) override { ++failures; }
    int successes = 0;
    int failures = 0;
};

// The incoming coordinator's presenter without a window: it keeps the presentations it was
// given and the offers withdrawn from it, for the script to act on as the dialog would.
class RecordingIncomingPresenter : public IncomingTransferPresenter {
public:
    // Ends at once instead of waiting for a decision. The list's shared pointer keeps the
    // presentation usable until presentedAction() calls one of its actions.
    QCoro::Task<void> show(std::shared_ptr<IncomingTransferPresentation> presentation) override
    {
        shown.append(presentation);
        co_return;
    }
    QCoro::Task<void> dismiss(QString offerId) override
    {
        // Only the id is noted and the presentation stays in `shown`, so presented() can report an
        // offer as both shown and withdrawn.
        dismissed.append(offerId);
        co_return;
    }
    QList<std::shared_ptr<IncomingTransferPresentation>> shown;
    QStringList dismissed;
};

// The history of an incoming transfer through the tracker, as the composition root joins them.
class IncomingTrackerHistory : public IncomingTransferHistory {
public:
    explicit IncomingTrackerHistory(std::shared_ptr<history::PeerTransferHistoryTracker> tracker)
        : _tracker(std::move(tracker))
    {
    }
    // Returns the tracker's own task without awaiting it, so a result or an exception reaches the
    // coordinator unchanged.
    QCoro::Task<QString> beginIncoming(IncomingTransferOffer offer, std::optional<QDateTime> startedAt) override
    {
        return _tracker->beginIncoming(std::move(offer), std::move(startedAt));
    }
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        _tracker->finishFailureFromError(std::move(historyId), std::move(error));
    }
    void recordExpiredOffer(IncomingTransferOffer offer) override { _tracker->recordExpiredOffer(std::move(offer)); }

private:
    std::shared_ptr<history::PeerTransferHistoryTracker> _tracker;
};

// The resume prompt answered from the script: each prompt takes the next queued decision
// ("continue", "later", "delete"); with none queued it answers "later".
class ScriptedResumePresenter : public ResumableTransferPresenter {
public:
    // Records the prompt before choosing an answer, so resumePrompts() lists it even when no
    // decision was queued. Decisions are used in order: with "continue" and "delete" queued, three
    // prompts answer continueTransfer, deleteTask and later.
    QCoro::Task<ResumableTransferDecision> showInterruptedTask(NearbyPeer peer, ResumableTransferTask task) override
    {
        shown.append(QJsonObject{{QStringLiteral("transferId"), task.transferId},
                                 {QStringLiteral("peer"), peer.displayName},
                                 {QStringLiteral("transferredBytes"), double(task.transferredBytes)}});
        QString next = QStringLiteral("later");
        if (!decisions.empty()) {
            next = decisions.front();
            decisions.pop_front();
        }
        if (next == QStringLiteral("continue"))
            co_return ResumableTransferDecision::continueTransfer;
        if (next == QStringLiteral("delete"))
            co_return ResumableTransferDecision::deleteTask;
        // A word other than the two above, an empty one included, also ends here, so a misspelt
        // decision neither continues nor deletes a task.
        co_return ResumableTransferDecision::later;
    }
    void showResumeFailure(const QString &message) override { failures.append(message); }

    std::deque<QString> decisions;
    QJsonArray shown;
    QJsonArray failures;
};

namespace {

// The history of a resumed send through the tracker, as the composition root joins them.
class TrackerHistory : public ResumedSendHistory {
public:
    explicit TrackerHistory(std::shared_ptr<history::PeerTransferHistoryTracker> tracker) : _tracker(std::move(tracker)) {}
    QCoro::Task<QString> beginOutgoing(TransferFile file, NearbyPeer peer, QString transferId, QDateTime startedAt) override
    {
        return _tracker->beginOutgoing(std::move(file), std::move(peer), std::move(transferId), std::move(startedAt));
    }
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        _tracker->finishFailureFromError(std::move(historyId), std::move(error));
    }
    QCoro::Task<void> discard(std::optional<QString> historyId) override { return _tracker->discard(std::move(historyId)); }

private:
    std::shared_ptr<history::PeerTransferHistoryTracker> _tracker;
};

// 64 << 30 is 68719476736 bytes, or 64 GiB. The 64 is widened before the shift because the result
// does not fit a 32-bit int.
constexpr std::int64_t kDefaultFolderLimit = std::int64_t(64) << 30;
constexpr int kDefaultWaitMs = 15000;

// A missing text becomes JSON null and not "", so the script can tell an absent value from an
// empty one.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue();
}

// The "id" given here is what later commands pass back as "peer"; peerNamed() compares it with
// deviceId. Any availability other than ready is reported as "busy".
QJsonObject peerJson(const NearbyPeer &peer)
{
    return {{QStringLiteral("id"), peer.deviceId},
            {QStringLiteral("name"), peer.displayName},
            {QStringLiteral("platform"), peerPlatformName(peer.platform)},
            {QStringLiteral("availability"),
             peer.availability == PeerAvailability::ready ? QStringLiteral("ready") : QStringLiteral("busy")},
            {QStringLiteral("host"), peer.endpointHost},
            {QStringLiteral("port"), peer.endpointPort}};
}

// The counts go out as doubles, which hold whole numbers exactly up to 2^53, so byte counts below
// about 9 * 10^15 lose nothing.
QJsonObject snapshotJson(const TransferSnapshot &snapshot)
{
    QJsonObject out{{QStringLiteral("stage"), peerTransferStageName(snapshot.stage)},
                    {QStringLiteral("transferredBytes"), double(snapshot.transferredBytes)},
                    {QStringLiteral("totalBytes"), double(snapshot.totalBytes)},
                    {QStringLiteral("completedFiles"), double(snapshot.completedFiles)},
                    {QStringLiteral("totalFiles"), double(snapshot.totalFiles)},
                    {QStringLiteral("currentFile"), optionalText(snapshot.currentFile)},
                    {QStringLiteral("sourceBlake3"), optionalText(snapshot.sourceBlake3)},
                    {QStringLiteral("targetBlake3"), optionalText(snapshot.targetBlake3)}};
    // The key is left out when nothing failed, so its presence alone marks a failure; the missing
    // digests above are written as null instead.
    if (snapshot.failure) {
        out.insert(QStringLiteral("failure"), QJsonObject{{QStringLiteral("code"), snapshot.failure->code},
                                                          {QStringLiteral("retryable"), snapshot.failure->retryable},
                                                          {QStringLiteral("message"), snapshot.failure->message}});
    }
    return out;
}

// Inserting "ok" last replaces a field of that name in the argument, so the reply always reads as
// a success.
QJsonObject ok(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// The code is the fixed part that a script can compare; the message carries the detail, such as
// the unknown command or the path that was not picked.
QJsonObject failed(const QString &code, const QString &message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
}

// A missing key and a value that is not a string both give an empty text. send() and accept() rely
// on this to treat "transferId" and "destination" as optional.
QString text(const QJsonObject &command, const char *key)
{
    return command.value(QLatin1StringView(key)).toString();
}

} // namespace

// The messenger exists from construction because build() hands this one object to both sides: the
// host registers its channels on it, and the method channel services call through it.
ProbeInstance::ProbeInstance() : _messenger(std::make_unique<channel::InProcessMessenger>()) {}

ProbeInstance::~ProbeInstance()
{
    // After dispose() the pointer is null and this does nothing; without dispose() the window is
    // still freed here.
    delete _window;
}

QCoro::Task<void> ProbeInstance::build()
{
    // The host, as its main() makes it, with the open panels answered from the script.
    host::LinuxTransferPlatformOptions options = host::productionPlatformOptions(core::PreferencesStore::defaultFilePath());
    auto presenter = std::make_unique<ScriptedFilePanelPresenter>();
    // The raw pointer is taken before ownership moves into the options and on into the platform
    // under the window. Commands queue their panel answers through it, so it must not be used once
    // dispose() has deleted the window.
    _presenter = presenter.get();
    options.presenter = std::move(presenter);
    options.receiveServiceFactory = [](host::ReceiveServiceHost &platform) {
        return std::make_unique<host::LinuxReceiveService>(platform);
    };
    _window = new host::MainWindow(std::make_unique<host::LinuxTransferPlatform>(std::move(options)));
    // Both channels are registered before the services below are made, because those services
    // reach the host through this same messenger.
    host::registerFilePickerChannel(*_messenger, _window);
    host::registerTransferPlatformChannel(*_messenger, _window);

    // The engine is initialised before its API is taken below; the bridge, the presence and the
    // identity check all use that API.
    co_await engine::EngineBridge::instance().init();
    _preferences = co_await core::PreferencesStore::load();

    // The services in the composition root's order.
    _interfaces = std::make_shared<network::NetworkInterfaceService>(_preferences);
    _interfaces->onStart();
    _platform = std::make_shared<MethodChannelNativeTransferPlatform>(*_messenger);
    _filePicker = std::make_shared<MethodChannelNativeFilePicker>(*_messenger, _platform.get());
    engine::EngineBridgeApi &api = engine::EngineBridge::instance().api();
    _bridge = std::make_unique<GeneratedEngineTransferBridge>(*_platform, api);
    _session = std::make_shared<EngineTransferSessionRepository>(*_bridge);
    _trustStore = std::make_shared<PeerTrustStore>(_preferences);
    // The lambda below captures this copy and not `this`, so it keeps the interface service alive
    // by itself.
    std::shared_ptr<network::NetworkInterfaceService> interfaces = _interfaces;
    // Refreshes on each call, so the chosen interface reflects the network at that moment and not
    // at startup. The body reads `interfaces` from the lambda object after its await, so the
    // callable has to live until the returned task has ended.
    auto preferredInterface = [interfaces]() -> QCoro::Task<std::optional<network::LanNetworkInterface>> {
        co_await interfaces->refresh();
        std::optional<network::LanNetworkInterface> chosen = interfaces->effectiveInterface();
        co_return chosen;
    };
    // The presence takes its engine id provider from the bridge, which also serves the session
    // repository, so the bridge has to be made before both.
    _presence = std::make_shared<EnginePeerPresenceRepository>(
        preferredInterface, _platform, std::make_shared<NativeTransferPresenceActivity>(_platform),
        _bridge->engineIdProvider(), _trustStore, api);
    _toasts = std::make_shared<RecordingToasts>();
    _quickText = std::make_shared<QuickTextCoordinator>(_presence, std::make_shared<GuiClipboardWriter>(), _toasts);
    _quickText->start();
    _destinations = std::make_shared<DefaultDestinationRepository>(_platform,
                                                                    std::make_shared<PassThroughForegroundOperationGuard>());
    // The device directory in the instance's own data folder, filled from the trust store and
    // the nearby devices.
    _databaseWorker = std::make_shared<core::DatabaseWorker>();
    // A pointer is captured below because capturing the reference `api` by value would copy the
    // whole API object into the lambda.
    engine::EngineBridgeApi *engineApi = &api;
    _deviceGroups = std::make_shared<device_groups::SqliteDeviceGroupRepository>(
        _databaseWorker, [engineApi](QString deviceId, QByteArray publicKey) {
            return engineApi->verifyDeviceIdentity(std::move(deviceId), std::move(publicKey));
        });
    _directory = std::make_shared<device_groups::DeviceDirectoryCoordinator>(_deviceGroups, _trustStore, _presence);
    _directory->start();

    // The history and the resumable tasks, over the same folders. WENDRO_E2E_CLOCK_OFFSET_MS moves
    // the resumable coordinator's clock, so that a case can age its tasks.
    _historyRepository = std::make_shared<history::SqliteTransferHistoryRepository>(_databaseWorker);
    _historyTracker = std::make_shared<history::PeerTransferHistoryTracker>(_historyRepository, _session);
    _historyTracker->start();
    _resumableStore = std::make_shared<ResumableTransferStore>(_preferences);
    _resumePresenter = std::make_shared<ScriptedResumePresenter>();
    // An unset variable, or one that is not a number, gives 0 and so the real time. With 3600000
    // the coordinator's clock runs one hour ahead and each stored task looks an hour older. The
    // value is read as an int, so the largest offset is 2147483647 ms, a little under 25 days.
    const qint64 clockOffsetMs = qEnvironmentVariableIntValue("WENDRO_E2E_CLOCK_OFFSET_MS");
    _resumable = std::make_shared<StoredResumableTransferCoordinator>(
        _resumableStore, _platform, _presence, _session, _resumePresenter, std::make_shared<TrackerHistory>(_historyTracker),
        std::make_shared<core::AppLifecycleSource>(),
        [clockOffsetMs] { return QDateTime::currentDateTime().addMSecs(clockOffsetMs); });
    _resumable->start();

    // Counts clipboard changes from here on; clipboard() reports the number beside the text,
    // because the text alone cannot show whether it was written once or several times.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++_clipboardChanges; });
    // Snapshots are followed from here, before the first command can run, so the early stages of
    // the first transfer are not missed. The followers of peers and offers are added later, by
    // start().
    _followers.push_back(followSnapshots());
}

// Turns an exception from a command into a reply with "ok" false, so one failed command does not
// end the script's session. The command is taken by value because the coroutine may still need it
// after the caller's own object has gone.
QCoro::Task<QJsonObject> ProbeInstance::run(QJsonObject command)
{
    QJsonObject reply;
    try {
        reply = co_await dispatch(command);
    } catch (const core::PlatformException &error) {
        reply = failed(error.code(), error.message());
    } catch (const core::AppError &error) {
        reply = failed(QStringLiteral("error"), error.message());
    } catch (const std::exception &error) {
        reply = failed(QStringLiteral("error"), QString::fromUtf8(error.what()));
    }
    // The id is copied onto failures as well as successes, so the script can match each reply to
    // its command. Without an id in the command the reply has none either.
    if (command.contains(QStringLiteral("id")))
        reply.insert(QStringLiteral("id"), command.value(QStringLiteral("id")));
    co_return reply;
}

// Compares names exactly, case included. The handlers that return tasks are awaited here, so what
// they throw passes through to run() and becomes a reply.
QCoro::Task<QJsonObject> ProbeInstance::dispatch(QJsonObject command)
{
    const QString cmd = text(command, "cmd");
    if (cmd == QStringLiteral("start"))
        co_return co_await start(command);
    if (cmd == QStringLiteral("peers"))
        co_return peers();
    if (cmd == QStringLiteral("waitPeer"))
        co_return co_await waitPeer(command);
    if (cmd == QStringLiteral("quickText"))
        co_return co_await quickText(command);
    if (cmd == QStringLiteral("clipboard"))
        co_return clipboard();
    if (cmd == QStringLiteral("sendFile"))
        co_return co_await send(command, false);
    if (cmd == QStringLiteral("sendFolder"))
        co_return co_await send(command, true);
    if (cmd == QStringLiteral("resume"))
        co_return co_await resume(command);
    if (cmd == QStringLiteral("offerResult"))
        co_return offerResult();
    if (cmd == QStringLiteral("offers"))
        co_return offers();
    if (cmd == QStringLiteral("accept"))
        co_return co_await accept(command);
    if (cmd == QStringLiteral("reject"))
        co_return co_await reject(command);
    if (cmd == QStringLiteral("cancel"))
        co_return co_await cancel(command);
    if (cmd == QStringLiteral("snapshots"))
        co_return snapshots();
    if (cmd == QStringLiteral("deviceDirectory"))
        co_return co_await deviceDirectory();
    if (cmd == QStringLiteral("presented"))
        co_return presented();
    // The three names share one handler, which reads "cmd" again to tell which button was meant.
    if (cmd == QStringLiteral("presentedAccept") || cmd == QStringLiteral("presentedReject")
        || cmd == QStringLiteral("presentedChange"))
        co_return co_await presentedAction(command);
    if (cmd == QStringLiteral("sendResumable"))
        co_return co_await sendResumable(command);
    if (cmd == QStringLiteral("acceptResumable"))
        co_return co_await acceptResumable(command);
    if (cmd == QStringLiteral("resumePrompts"))
        co_return resumePrompts(command);
    if (cmd == QStringLiteral("resumableTasks"))
        co_return resumableTasks();
    if (cmd == QStringLiteral("history"))
        co_return history();
    co_return failed(QStringLiteral("unknown_command"), cmd);
}

QCoro::Task<QJsonObject> ProbeInstance::start(QJsonObject command)
{
    // Receiving is on unless the command says false; a missing value or one that is not a boolean
    // also counts as true.
    const bool receiveEnabled = command.value(QStringLiteral("receiveEnabled")).toBool(true);
    co_await _presence->startPresence(text(command, "name"), PeerPlatform::linux, receiveEnabled);
    co_await _presence->startBrowsing();
    // A second "start" applies its name and receive setting above, but the followers are added
    // only once; a second pair would store every update twice.
    if (!_started) {
        _started = true;
        _followers.push_back(followPeers());
        _followers.push_back(followOffers());
    }
    // The coordinator is made on the first start that asks for it, which need not be the first
    // start of all. Once made it stays, even when a later start leaves "incoming" out.
    if (command.value(QStringLiteral("incoming")).toBool() && !_incoming) {
        _incomingPresenter = std::make_shared<RecordingIncomingPresenter>();
        IncomingTransferCoordinator::Dependencies deps;
        deps.presence = _presence;
        deps.destinations = _destinations;
        deps.trustStore = _trustStore;
        deps.presenter = _incomingPresenter;
        deps.sessions = _session;
        deps.history = std::make_shared<IncomingTrackerHistory>(_historyTracker);
        deps.resumableTasks = _resumable;
        _incoming = std::make_shared<IncomingTransferCoordinator>(std::move(deps));
        _incoming->start();
    }
    co_return ok();
}

// Gives the list from the latest update without waiting; waitPeer() is the command that waits for
// a device to appear.
QJsonObject ProbeInstance::peers() const
{
    QJsonArray list;
    for (const NearbyPeer &peer : _peers)
        list.append(peerJson(peer));
    return ok({{QStringLiteral("peers"), list}});
}

// Polls the stored list every 50 ms until the name shows or the time is up, 15 seconds by default.
// A "timeoutMs" of 0 has expired before the first look and gives a timeout at once. Names need not
// be unique: the first match is returned, with the id that later commands need.
QCoro::Task<QJsonObject> ProbeInstance::waitPeer(QJsonObject command)
{
    const QString name = text(command, "name");
    QDeadlineTimer deadline(command.value(QStringLiteral("timeoutMs")).toInt(kDefaultWaitMs));
    while (!deadline.hasExpired()) {
        // No await may be placed inside this loop, because followPeers() can replace _peers
        // whenever the coroutine is suspended.
        for (const NearbyPeer &peer : _peers) {
            if (peer.displayName == name)
                co_return ok({{QStringLiteral("peer"), peerJson(peer)}});
        }
        // The await hands control back to the event loop. A blocking sleep would keep
        // followPeers() from running, and the list would not change.
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    co_return failed(QStringLiteral("timeout"), QStringLiteral("no peer named %1").arg(name));
}

// Looks the peer up by device id, not by its displayed name. It returns a copy, so the caller's
// peer stays valid when the list is replaced during an await. An unknown id throws, and run()
// turns that into a "no_such_peer" reply.
NearbyPeer ProbeInstance::peerNamed(const QJsonObject &command) const
{
    const QString id = text(command, "peer");
    for (const NearbyPeer &peer : _peers) {
        if (peer.deviceId == id)
            return peer;
    }
    throw core::PlatformException(QStringLiteral("no_such_peer"), id);
}

QCoro::Task<QJsonObject> ProbeInstance::quickText(QJsonObject command)
{
    // Looked up before anything is sent, so a peer that has left the list gives an error reply and
    // no text goes out.
    const NearbyPeer peer = peerNamed(command);
    co_await _presence->sendQuickText(peer, text(command, "text"));
    co_return ok();
}

// The toast counts come from the Quick Text coordinator, so a script can compare them with the
// number of clipboard changes. All the counts are running totals, so a case compares values from
// before and after.
QJsonObject ProbeInstance::clipboard() const
{
    return ok({{QStringLiteral("text"), QGuiApplication::clipboard()->text()},
               {QStringLiteral("changes"), _clipboardChanges},
               {QStringLiteral("toasts"), _toasts->successes},
               {QStringLiteral("failureToasts"), _toasts->failures}});
}

// Picks the path through the host's panel and offers it. With a "transferId" the source is
// first kept by the host for a later resume, as the resumable coordinator does.
QCoro::Task<QJsonObject> ProbeInstance::send(QJsonObject command, bool folder)
{
    const NearbyPeer peer = peerNamed(command);
    // The answer has to be queued before the picker is called, since the picker opens the panel
    // that takes it.
    _presenter->queue(folder ? host::FilePanelKind::Folder : host::FilePanelKind::SingleFile, text(command, "path"));
    std::optional<TransferFile> picked;
    if (folder) {
        // "maxBytes" arrives as a JSON number, hence the way through double. The default of 2^36
        // is a power of two and comes through that conversion unchanged.
        const auto limit = static_cast<std::int64_t>(command.value(QStringLiteral("maxBytes")).toDouble(double(kDefaultFolderLimit)));
        picked = co_await _filePicker->pickFolder(limit);
    } else {
        picked = co_await _filePicker->pickSingleFile();
    }
    if (!picked)
        co_return failed(QStringLiteral("picker_cancelled"), text(command, "path"));
    TransferFile file = *picked;
    const QString transferId = text(command, "transferId");
    if (!transferId.isEmpty()) {
        // The source is kept before the offer goes out, and the file then carries the same id. A
        // later "resume" with this id restores what was kept here.
        co_await _platform->retainSourceForResume(file, transferId);
        file = file.copyWithResume(transferId);
    }
    // The offer is not awaited, so the reply describes the picked file at once, while the other
    // side may still be deciding. The outcome is read later with "offerResult".
    startOffer({file, peer});
    co_return ok({{QStringLiteral("name"), file.displayName},
                  {QStringLiteral("sizeBytes"), double(file.sizeBytes)},
                  {QStringLiteral("files"), double(file.fileCount())}});
}

// Uses no panel: the source comes back from what send() had kept under the same "transferId".
// Unlike there, copyWithResume() is given true as its second argument.
QCoro::Task<QJsonObject> ProbeInstance::resume(QJsonObject command)
{
    const NearbyPeer peer = peerNamed(command);
    const QString transferId = text(command, "transferId");
    TransferFile restored = co_await _platform->restoreSourceForResume(transferId);
    TransferFile file = restored.copyWithResume(transferId, true);
    startOffer({file, peer});
    co_return ok({{QStringLiteral("name"), file.displayName}, {QStringLiteral("sizeBytes"), double(file.sizeBytes)}});
}

void ProbeInstance::startOffer(TransferFileAndPeer offer)
{
    // The old result is cleared before the new task is made. A QCoro task runs at once up to its
    // first suspension, so an offer that fails immediately has stored its result before
    // push_back() returns, and clearing afterwards would erase it.
    _offerResult.reset();
    _offerTasks.push_back(runOffer(std::move(offer)));
}

// Nobody awaits this task for its outcome, so errors are caught here and stored as a result;
// offerResult() is how the script sees them.
QCoro::Task<void> ProbeInstance::runOffer(TransferFileAndPeer offer)
{
    QJsonObject result;
    try {
        co_await _presence->sendOffer(offer.file, offer.peer);
        result = ok();
    } catch (const core::PlatformException &error) {
        // "offerRejected" is added to platform errors only. A detail that is missing or not a
        // boolean counts as false.
        result = failed(error.code(), error.message());
        // Whether the receiving user declined it (as opposed to an expiry or a failure).
        result.insert(QStringLiteral("offerRejected"),
                      error.details().value(QStringLiteral("offerRejected")).isBool()
                          && error.details().value(QStringLiteral("offerRejected")).toBool());
    } catch (const std::exception &error) {
        result = failed(QStringLiteral("error"), QString::fromUtf8(error.what()));
    }
    _offerResult = result;
}

// Answers without waiting, so a script asks again until "done" is true. The outer "ok" says only
// that the question was answered; whether the offer succeeded stands in the "ok" inside "result".
QJsonObject ProbeInstance::offerResult() const
{
    QJsonObject out{{QStringLiteral("done"), _offerResult.has_value()}};
    if (_offerResult)
        out.insert(QStringLiteral("result"), *_offerResult);
    return ok(out);
}

// Lists the offers of the latest update. The "offer" id is what "accept", "reject" and
// "acceptResumable" take, and "expiresAtMs" counts milliseconds since the Unix epoch, in UTC.
QJsonObject ProbeInstance::offers() const
{
    QJsonArray list;
    for (const IncomingTransferOffer &offer : _offers) {
        list.append(QJsonObject{{QStringLiteral("offer"), offer.offerId},
                                {QStringLiteral("transferId"), optionalText(offer.transferId)},
                                {QStringLiteral("resumeRequested"), offer.resumeRequested},
                                {QStringLiteral("peer"), peerJson(offer.peer)},
                                {QStringLiteral("fileName"), offer.fileName},
                                {QStringLiteral("sizeBytes"), double(offer.sizeBytes)},
                                {QStringLiteral("isFolder"), offer.isFolder},
                                {QStringLiteral("fileCount"), double(offer.fileCount)},
                                {QStringLiteral("expiresAtMs"), double(offer.expiresAt.toMSecsSinceEpoch())}});
    }
    return ok({{QStringLiteral("offers"), list}});
}

// Accepts into the folder named in the command (picked through the host's panel) or, without
// one, into the destination the default destination repository resolves.
QCoro::Task<QJsonObject> ProbeInstance::accept(QJsonObject command)
{
    const QString offerId = text(command, "offer");
    // The offer is copied before the first await, because followOffers() may replace _offers while
    // the folder is picked or the acceptance runs, and the peer is still needed afterwards.
    std::optional<IncomingTransferOffer> offer;
    for (const IncomingTransferOffer &item : _offers) {
        if (item.offerId == offerId)
            offer = item;
    }
    std::optional<ReceiveDestination> destination;
    const QString folder = text(command, "destination");
    if (!folder.isEmpty()) {
        _presenter->queue(host::FilePanelKind::DestinationFolder, folder);
        destination = co_await _destinations->pickDestinationDirectory();
    } else {
        destination = co_await _destinations->resolveForAcceptance();
    }
    // Reached when the pick or the default gives no folder. The reply comes before acceptOffer(),
    // so the offer is still unanswered and can be accepted again.
    if (!destination)
        co_return failed(QStringLiteral("no_destination"), folder);
    // An id that was not in the list is still passed on; in that case only the trust step below is
    // skipped.
    co_await _presence->acceptOffer(*destination, offerId);
    // As the incoming coordinator does: trust follows a successful acceptance, its failure ignored.
    if (offer) {
        try {
            co_await _trustStore->markAccepted(offer->peer);
        } catch (const std::exception &) {
        }
    }
    co_return ok({{QStringLiteral("destination"), destination->displayName}});
}

QCoro::Task<QJsonObject> ProbeInstance::reject(QJsonObject command)
{
    // The id goes on without a look at _offers, so an unknown one is left to the presence service
    // to judge.
    co_await _presence->rejectOffer(text(command, "offer"));
    co_return ok();
}

// "offer": withdraws this side's outgoing offer; otherwise cancels the running transfer.
QCoro::Task<QJsonObject> ProbeInstance::cancel(QJsonObject command)
{
    if (command.value(QStringLiteral("offer")).toBool())
        co_await _presence->cancelOutgoingOffer();
    else
        co_await _session->cancel();
    co_return ok();
}

// Stages are shortened to their changes: a, a, b, b, a becomes a, b, a. The order and any return
// to an earlier stage stay visible. The count covers every snapshot since build(), over all
// transfers and not only the latest one.
QJsonObject ProbeInstance::snapshots() const
{
    QJsonArray stages;
    QJsonArray withDigests;
    for (const TransferSnapshot &snapshot : _snapshots) {
        const QString stage = peerTransferStageName(snapshot.stage);
        if (stages.isEmpty() || stages.last().toString() != stage)
            stages.append(stage);
        if (snapshot.sourceBlake3 || snapshot.targetBlake3)
            withDigests.append(snapshotJson(snapshot));
    }
    QJsonObject out{{QStringLiteral("count"), _snapshots.size()}, {QStringLiteral("stages"), stages}};
    // Guarded because last() must not be called on an empty list; before the first snapshot the
    // reply simply has no "last".
    if (!_snapshots.isEmpty())
        out.insert(QStringLiteral("last"), snapshotJson(_snapshots.last()));
    // Only the last few carrying digests: enough to compare, small enough to print.
    while (withDigests.size() > 3)
        withDigests.removeFirst();
    out.insert(QStringLiteral("withDigests"), withDigests);
    return ok(out);
}

// Each item is the full list and replaces the old one, so a device that has left also leaves
// _peers. The loop ends when next() gives nothing. An exception is logged, since no command waits
// for this task, and the list then keeps its last state.
QCoro::Task<void> ProbeInstance::followPeers()
{
    try {
        auto stream = _presence->watchNearbyPeers();
        while (auto item = co_await stream.next())
            _peers = *item;
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Probe] watchNearbyPeers ended:" << QString::fromUtf8(error.what());
    }
}

QCoro::Task<void> ProbeInstance::followOffers()
{
    try {
        auto stream = _presence->watchIncomingOffers();
        // Replacing the whole list also removes offers that are no longer open, so accept() finds
        // only those in the latest update.
        while (auto item = co_await stream.next())
            _offers = *item;
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Probe] watchIncomingOffers ended:" << QString::fromUtf8(error.what());
    }
}

// Appends where the other followers replace, because snapshots() needs the whole sequence to show
// the stages a transfer went through.
QCoro::Task<void> ProbeInstance::followSnapshots()
{
    try {
        auto stream = _session->watch();
        while (auto item = co_await stream.next())
            _snapshots.append(*item);
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Probe] snapshots ended:" << QString::fromUtf8(error.what());
    }
}

QCoro::Task<QJsonObject> ProbeInstance::deviceDirectory()
{
    // Every write queued so far has ended, so the file holds what was seen.
    co_await _directory->idle();
    // The reply gives only the file's path; the script reads the rows from the database itself.
    co_return ok({{QStringLiteral("path"), _deviceGroups->filePath()}});
}

// The offer the coordinator presents now (empty when none), every offer it presented and every
// offer it withdrew.
QJsonObject ProbeInstance::presented() const
{
    // The coordinator and its presenter are made together in start(), so this one check covers
    // both.
    if (!_incoming)
        return failed(QStringLiteral("no_coordinator"), QStringLiteral("start with \"incoming\": true"));
    QJsonArray shown;
    for (const auto &presentation : _incomingPresenter->shown)
        shown.append(presentation->offer.offerId);
    return ok({{QStringLiteral("offer"), _incoming->currentOfferId().value_or(QString())},
               {QStringLiteral("shown"), shown},
               {QStringLiteral("dismissed"), QJsonArray::fromStringList(_incomingPresenter->dismissed)}});
}

// The dialog's buttons on the latest presentation: Receive ("presentedAccept"), Reject
// ("presentedReject") and Change ("presentedChange", the folder answered through the host's
// panel from "destination").
QCoro::Task<QJsonObject> ProbeInstance::presentedAction(QJsonObject command)
{
    if (!_incoming || _incomingPresenter->shown.isEmpty())
        co_return failed(QStringLiteral("nothing_presented"), QString());
    // Takes the latest presentation, even one that has been withdrawn since. The copied shared
    // pointer keeps it alive through the awaits below, while the presenter may append further
    // ones.
    std::shared_ptr<IncomingTransferPresentation> presentation = _incomingPresenter->shown.last();
    const QString cmd = text(command, "cmd");
    if (cmd == QStringLiteral("presentedChange")) {
        _presenter->queue(host::FilePanelKind::DestinationFolder, text(command, "destination"));
        // Changing the folder only picks it; "presentedAccept" has to follow to accept the offer.
        // An empty "destination" in the reply means that nothing was picked.
        std::optional<ReceiveDestination> picked = co_await presentation->changeLocation();
        co_return ok({{QStringLiteral("destination"), picked ? picked->displayName : QString()}});
    }
    if (cmd == QStringLiteral("presentedReject")) {
        co_await presentation->reject();
        co_return ok();
    }
    // dispatch() sends only three names here, so what is left is "presentedAccept". Any result
    // other than accepted is reported as "rejected".
    const IncomingAcceptanceResult result = co_await presentation->accept();
    co_return ok({{QStringLiteral("result"), result == IncomingAcceptanceResult::accepted ? QStringLiteral("accepted")
                                                                                        : QStringLiteral("rejected")}});
}

// Picks the path and sends it as the transfer controller does: the resumable task first, then
// the history record, then the offer.
QCoro::Task<QJsonObject> ProbeInstance::sendResumable(QJsonObject command)
{
    // The peer is copied at the start, as the same one is needed for the task, the history record
    // and the offer, with awaits in between.
    const NearbyPeer peer = peerNamed(command);
    const bool folder = command.value(QStringLiteral("folder")).toBool();
    _presenter->queue(folder ? host::FilePanelKind::Folder : host::FilePanelKind::SingleFile, text(command, "path"));
    // No await inside a conditional expression: this compiler destroys its temporaries twice.
    std::optional<TransferFile> picked;
    if (folder)
        picked = co_await _filePicker->pickFolder(kDefaultFolderLimit);
    else
        picked = co_await _filePicker->pickSingleFile();
    if (!picked)
        co_return failed(QStringLiteral("picker_cancelled"), text(command, "path"));
    // The picked file is exchanged for the one the coordinator returns, because the history
    // record, the offer and the reply all take the transfer id from that one.
    TransferFile file = co_await _resumable->beginOutgoing(*picked, peer);
    co_await _historyTracker->beginOutgoing(file, peer, file.transferId);
    // Both records exist before the offer starts, so a quick answer from the other side already
    // finds them. As in send(), the offer's outcome is read with "offerResult".
    startOffer({file, peer});
    co_return ok({{QStringLiteral("transferId"), optionalText(file.transferId)},
                  {QStringLiteral("sizeBytes"), double(file.sizeBytes)}});
}

// Accepts as the incoming coordinator does: a resumed offer of a stored task continues it,
// any other begins a new task first.
QCoro::Task<QJsonObject> ProbeInstance::acceptResumable(QJsonObject command)
{
    const QString offerId = text(command, "offer");
    std::optional<IncomingTransferOffer> offer;
    for (const IncomingTransferOffer &item : _offers) {
        if (item.offerId == offerId)
            offer = item;
    }
    // Stricter than accept(), which passes an unknown id on: the task and the history record are
    // made from the offer itself, so nothing can be done without it.
    if (!offer)
        co_return failed(QStringLiteral("no_such_offer"), offerId);
    bool resumed = false;
    // A stored task that fits the offer is activated and its creation time goes to the history as
    // the start. Otherwise a history record with no given start is made first and then a new task.
    // Both ways end before accept() lets the transfer begin.
    if (const std::optional<ResumableTransferTask> task = _resumable->incomingTaskFor(*offer)) {
        // The silent resume: the history row of the first attempt carries on, from its start.
        co_await _historyTracker->beginIncoming(*offer, task->createdAt);
        _resumable->activateIncomingResume(*task);
        resumed = true;
    } else {
        co_await _historyTracker->beginIncoming(*offer);
        co_await _resumable->beginIncoming(*offer);
    }
    // accept() does the actual acceptance and sends its own reply. "resumedTask" is added to that
    // reply even when it is a failure such as "no_destination"; the history and task steps above
    // have been taken by then.
    QJsonObject accepted = co_await accept(command);
    accepted.insert(QStringLiteral("resumedTask"), resumed);
    co_return accepted;
}

// "decisions" (optional): appended to the script. Gives what was prompted and the failures shown.
QJsonObject ProbeInstance::resumePrompts(QJsonObject command)
{
    // Without "decisions" the array is empty and the command only reads. Decisions must be queued
    // before the prompt they are meant for appears, since showInterruptedTask() does not wait for
    // one. The lists in the reply are never cleared here and cover everything since build().
    for (const QJsonValue &decision : command.value(QStringLiteral("decisions")).toArray())
        _resumePresenter->decisions.push_back(decision.toString());
    return ok({{QStringLiteral("shown"), _resumePresenter->shown}, {QStringLiteral("failures"), _resumePresenter->failures}});
}

QJsonObject ProbeInstance::resumableTasks() const
{
    QJsonArray list;
    // task.toJson() gives an nlohmann value, so it is written out as text and parsed again to
    // become a Qt object. The list comes from the store and the active id from the coordinator;
    // the id is null when no transfer is active.
    for (const ResumableTransferTask &task : _resumableStore->tasks())
        list.append(QJsonDocument::fromJson(QByteArray::fromStdString(task.toJson().dump())).object());
    return ok({{QStringLiteral("tasks"), list}, {QStringLiteral("active"), optionalText(_resumable->activeTransferId())}});
}

QJsonObject ProbeInstance::history() const
{
    // Gives the path at once, while deviceDirectory() first waits for its queued writes.
    return ok({{QStringLiteral("path"), _historyRepository->filePath()}});
}

// Users are closed before what they use: the directory before the repository it fills, and the
// resumable coordinator before the history tracker and the session it was given. It has to be
// awaited before the instance is destroyed, because the destructor itself deletes only the window.
QCoro::Task<void> ProbeInstance::dispose()
{
    // The presence lifecycle's part first, then the shutdown sequence's, then the host.
    co_await _presence->dispose();
    co_await _directory->dispose();
    co_await _quickText->dispose();
    // The incoming coordinator exists only if a "start" asked for it. It closes while the
    // resumable coordinator, the tracker and the session it was given are still open.
    if (_incoming)
        co_await _incoming->dispose();
    co_await _resumable->dispose();
    co_await _historyTracker->dispose();
    co_await _session->dispose();
    co_await _deviceGroups->dispose();
    _interfaces->close();
    // The window goes last, since the platform services reach the host through channels registered
    // with it. exchange() sets the pointer to null, so the destructor's delete does not free it a
    // second time.
    delete std::exchange(_window, nullptr);
}

} // namespace wendro::e2e
