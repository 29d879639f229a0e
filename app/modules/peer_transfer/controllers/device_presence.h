#pragma once

// The nearby devices and this device's presence as the device-transfer page shows them: the
// list in the order for sending, a discovery failure, browsing while the page is open and again
// when the application returns to the foreground, the receive switch and the device name. The
// device-transfer controller owns it and forwards its values; what the switch and the name need
// of the transfer comes through DevicePresenceHost. Everything runs on the UI thread.
#include "modules/peer_transfer/controllers/nearby_peer_list_model.h"

#include <QObject>
#include <QString>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/app_lifecycle.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/presence_lifecycle_control.h"

#include <QCoroTask>
#endif

#include <exception>
#include <memory>
#include <optional>

namespace wendro::core {
enum class AppLifecycleState;
} // namespace wendro::core

namespace wendro::peer_transfer {

#ifndef Q_MOC_RUN
// What the receive switch and the device name ask of the transfer beside them.
class DevicePresenceHost {
public:
    virtual ~DevicePresenceHost() = default;

    virtual bool isClosed() const = 0;
    // Receiving is not switched off while a transfer is received.
    virtual bool isReceivingActive() const = 0;
    virtual bool canUpdateDeviceAlias() const = 0;
    // The receive switch failed: shown as the transfer's failure.
    virtual void receiveSwitchFailed(const QString &code, const QString &message, bool retryable) = 0;
};
#endif

class DevicePresence : public QObject {
    Q_OBJECT

public:
#ifndef Q_MOC_RUN
    struct Dependencies {
        std::shared_ptr<PeerPresenceRepository> presenceRepository;
        std::shared_ptr<PresenceLifecycleControl> presenceLifecycle;
        std::shared_ptr<core::AppLifecycleSource> appLifecycle;
    };

    DevicePresence(Dependencies dependencies, DevicePresenceHost &host, QObject *parent = nullptr);
    ~DevicePresence() override;

    NearbyPeerListModel *peersModel() { return &_peersModel; }
    const QList<NearbyPeer> &peers() const { return _peersModel.peers(); }
    const std::optional<TransferFailure> &discoveryFailure() const { return _discoveryFailure; }
    bool updatingDeviceAlias() const { return _updatingDeviceAlias; }

    // Subscribes to the nearby devices and to the application's return to the foreground.
    void start();
    // Starts the presence lifecycle and, where this device cannot receive, browsing.
    QCoro::Task<void> startBrowsing();
    // Browses again after an offer failed; a failure is shown as the discovery failure.
    QCoro::Task<void> refreshBrowsingAfterOffer();
    // Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<void> setReceiveEnabled(bool enabled);
    QCoro::Task<void> updateDeviceAlias(QString name);
    // Ends the subscriptions; the list keeps its last devices.
    void stopListening();
    // Ends the tokens of this object's coroutines and completes once every task it started has
    // ended.
    QCoro::Task<void> closeTasks() { return _scope.close(); }
    // Stops browsing where this device cannot receive (where it can, scanning goes on for the
    // whole application).
    QCoro::Task<void> stopBrowsing();
#endif

Q_SIGNALS:
    void peersChanged();
    void discoveryFailureChanged();
    void updatingDeviceAliasChanged();

private:
#ifndef Q_MOC_RUN
    void setDiscoveryFailure(std::optional<TransferFailure> value);
    void setUpdatingDeviceAlias(bool value);
    static TransferFailure failureFromError(std::exception_ptr error);
    QCoro::Task<void> listenToPeers();
    void applyPeers(QList<NearbyPeer> peers);
    void didChangeAppLifecycleState(core::AppLifecycleState state);
    QCoro::Task<void> resumeAfterForeground();
    QCoro::Task<void> refreshBrowsing();

    Dependencies _deps;
    DevicePresenceHost &_host;
    std::optional<TransferFailure> _discoveryFailure;
    core::Subscription<QList<NearbyPeer>> _peersSubscription;
    core::SerialChain _browseQueue;
    core::TaskScope _scope;
#endif
    NearbyPeerListModel _peersModel;
    bool _updatingDeviceAlias = false;
    QMetaObject::Connection _lifecycleConnection;
};

} // namespace wendro::peer_transfer
