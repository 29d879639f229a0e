#pragma once

// One complete instance for the two-host tests: the Linux host's transfer platform behind its
// two real channel handlers, the real engine through the application's bridge, and the
// application's transfer services wired the way the composition root wires them. Commands
// arrive as JSON objects and are answered with JSON objects.
#include "core/preferences_store.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

namespace wendro::channel {
class InProcessMessenger;
}
namespace wendro::core {
class DatabaseWorker;
}
namespace wendro::device_groups {
class DeviceDirectoryCoordinator;
class SqliteDeviceGroupRepository;
} // namespace wendro::device_groups
namespace wendro::history {
class PeerTransferHistoryTracker;
class SqliteTransferHistoryRepository;
} // namespace wendro::history
namespace wendro::host {
class MainWindow;
}
namespace wendro::network {
class NetworkInterfaceService;
}
namespace wendro::peer_transfer {
class DefaultDestinationRepository;
class IncomingTransferCoordinator;
class EnginePeerPresenceRepository;
class GeneratedEngineTransferBridge;
class MethodChannelNativeTransferPlatform;
class NativeFilePicker;
class PeerTrustStore;
class QuickTextCoordinator;
class ResumableTransferStore;
class StoredResumableTransferCoordinator;
class TransferSessionRepository;
} // namespace wendro::peer_transfer

namespace wendro::e2e {

class ScriptedFilePanelPresenter;
class RecordingToasts;
class RecordingIncomingPresenter;
class ScriptedResumePresenter;

struct TransferFileAndPeer {
    peer_transfer::TransferFile file;
    peer_transfer::NearbyPeer peer;
};

class ProbeInstance : public QObject {
public:
    ProbeInstance();
    ~ProbeInstance() override;

    // Loads the engine and the preferences and builds every service; presence is not started.
    QCoro::Task<void> build();
    // Runs one command; failures become {"ok":false,"code":...,"message":...}.
    QCoro::Task<QJsonObject> run(QJsonObject command);
    // Disposes the services in the shutdown order, then closes the host.
    QCoro::Task<void> dispose();

private:
    QCoro::Task<QJsonObject> dispatch(QJsonObject command);
    QCoro::Task<QJsonObject> start(QJsonObject command);
    QCoro::Task<QJsonObject> waitPeer(QJsonObject command);
    QCoro::Task<QJsonObject> quickText(QJsonObject command);
    QCoro::Task<QJsonObject> send(QJsonObject command, bool folder);
    QCoro::Task<QJsonObject> resume(QJsonObject command);
    QCoro::Task<QJsonObject> accept(QJsonObject command);
    QCoro::Task<QJsonObject> reject(QJsonObject command);
    QCoro::Task<QJsonObject> cancel(QJsonObject command);
    QJsonObject peers() const;
    QJsonObject offers() const;
    QJsonObject snapshots() const;
    QJsonObject clipboard() const;
    QJsonObject offerResult() const;
    QCoro::Task<QJsonObject> deviceDirectory();
    // The incoming-offer coordinator's presented offer, and its actions.
    QJsonObject presented() const;
    QCoro::Task<QJsonObject> presentedAction(QJsonObject command);
    // Resumable transfers through the resumable coordinator, with the history tracker.
    QCoro::Task<QJsonObject> sendResumable(QJsonObject command);
    QCoro::Task<QJsonObject> acceptResumable(QJsonObject command);
    QJsonObject resumePrompts(QJsonObject command);
    QJsonObject resumableTasks() const;
    QJsonObject history() const;
    // Offers in the background: the engine answers only once the receiver decided.
    void startOffer(TransferFileAndPeer offer);
    peer_transfer::NearbyPeer peerNamed(const QJsonObject &command) const;

    QCoro::Task<void> followPeers();
    QCoro::Task<void> followOffers();
    QCoro::Task<void> followSnapshots();
    QCoro::Task<void> runOffer(TransferFileAndPeer offer);

    std::unique_ptr<channel::InProcessMessenger> _messenger;
    ScriptedFilePanelPresenter *_presenter = nullptr; // owned by the host platform
    host::MainWindow *_window = nullptr;
    std::shared_ptr<core::PreferencesStore> _preferences;
    std::shared_ptr<network::NetworkInterfaceService> _interfaces;
    std::shared_ptr<peer_transfer::MethodChannelNativeTransferPlatform> _platform;
    std::shared_ptr<peer_transfer::NativeFilePicker> _filePicker;
    std::unique_ptr<peer_transfer::GeneratedEngineTransferBridge> _bridge;
    std::shared_ptr<peer_transfer::TransferSessionRepository> _session;
    std::shared_ptr<peer_transfer::PeerTrustStore> _trustStore;
    std::shared_ptr<peer_transfer::EnginePeerPresenceRepository> _presence;
    std::shared_ptr<RecordingToasts> _toasts;
    std::shared_ptr<peer_transfer::QuickTextCoordinator> _quickText;
    std::shared_ptr<peer_transfer::DefaultDestinationRepository> _destinations;
    std::shared_ptr<core::DatabaseWorker> _databaseWorker;
    std::shared_ptr<device_groups::SqliteDeviceGroupRepository> _deviceGroups;
    std::shared_ptr<device_groups::DeviceDirectoryCoordinator> _directory;
    // Made by "start" with "incoming": true; it then decides every offer, as in the program.
    std::shared_ptr<RecordingIncomingPresenter> _incomingPresenter;
    std::shared_ptr<peer_transfer::IncomingTransferCoordinator> _incoming;
    std::shared_ptr<history::SqliteTransferHistoryRepository> _historyRepository;
    std::shared_ptr<history::PeerTransferHistoryTracker> _historyTracker;
    std::shared_ptr<peer_transfer::ResumableTransferStore> _resumableStore;
    std::shared_ptr<ScriptedResumePresenter> _resumePresenter;
    std::shared_ptr<peer_transfer::StoredResumableTransferCoordinator> _resumable;

    std::vector<QCoro::Task<void>> _followers;
    std::vector<QCoro::Task<void>> _offerTasks;
    std::optional<QJsonObject> _offerResult; // of the latest offer, once the engine answered
    QList<peer_transfer::NearbyPeer> _peers;
    QList<peer_transfer::IncomingTransferOffer> _offers;
    QList<peer_transfer::TransferSnapshot> _snapshots;
    int _clipboardChanges = 0;
    bool _started = false;
};

} // namespace wendro::e2e
