#pragma once

// Keeps presence running for the whole application: starts it on registration and on request,
// restarts it when the interfaces or the device name change, refreshes browsing after a long
// absence from the foreground, owns the receive switch and the device name with their
// preferences, and at shutdown disposes the presence repository and runs the shutdown sequence.
#include "core/app_lifecycle.h"
#include "core/service_registry.h"

#include <QObject>
#include <QString>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "channel/one_shot.h"
#include "core/preferences_store.h"
#include "core/serial_chain.h"
#include "core/task_scope.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/presence/presence_lifecycle_control.h"
#include "infrastructure/transfer/foreground_operation_guard.h"
#include "infrastructure/transfer_records/transfer_records.h"
#endif

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::core {
class PreferencesStore;
}
namespace wendro::network {
class NetworkInterfaceService;
}

namespace wendro::peer_transfer {

class PeerPresenceRepository;

class PeerPresenceLifecycle : public QObject,
                              public core::LifecycleService,
                              public ForegroundOperationGuard,
                              public PresenceLifecycleControl {
    Q_OBJECT
    Q_PROPERTY(bool receiveEnabled READ receiveEnabled NOTIFY receiveEnabledChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY deviceNameChanged)
    Q_PROPERTY(bool aliasIsCustom READ aliasIsCustom NOTIFY aliasIsCustomChanged)
    Q_PROPERTY(bool receiveSupported READ receiveSupported CONSTANT)

public:
    static constexpr const char *kReceiveEnabledKey = "wend.transfer.receive_enabled.v1";
    static constexpr const char *kDeviceAliasKey = "wend.transfer.device_alias.v1";
    // A return to the foreground after at least this long away also refreshes browsing.
    static constexpr qint64 kLongAbsenceMicros = 30'000'000;
    // What this device announces, and its name in log lines.
#ifndef Q_MOC_RUN
    static constexpr PeerPlatform kPlatform = PeerPlatform::linux;
#endif
    static constexpr const char *kPlatformLabel = "Linux";

    using DisposeAllServices = std::function<QCoro::Task<void>()>;
    using HostName = std::function<QString()>;
    // Monotonic time in microseconds.
    using Clock = std::function<qint64()>;

    static qint64 steadyMicroseconds();

    PeerPresenceLifecycle(std::shared_ptr<PeerPresenceRepository> repository,
                          std::shared_ptr<core::PreferencesStore> preferences, DisposeAllServices disposeAllServices,
                          std::shared_ptr<network::NetworkInterfaceService> networkInterfaces,
                          std::shared_ptr<core::AppLifecycleSource> appLifecycle =
                              std::make_shared<core::GuiApplicationLifecycleSource>(),
                          HostName hostName = &PeerPresenceLifecycle::systemHostName,
                          Clock clock = &PeerPresenceLifecycle::steadyMicroseconds);
    ~PeerPresenceLifecycle() override;

    // The machine's host name as the system reports it.
    static QString systemHostName();

    // The start step, run once by the registry: loads the receive switch, observes the
    // application lifecycle and network changes, and asks for presence without awaiting it.
    void onStart() override;
    // Closing the service shuts it down.
    QCoro::Task<void> onClose() override;

    bool receiveEnabled() const override { return _receiveEnabled; }
    bool active() const override { return _active; }
    void observeState(QObject *context, std::function<void()> changed) override;
    const QString &deviceName() const override { return _deviceName; }
    bool aliasIsCustom() const override { return _aliasIsCustom; }
    bool receiveSupported() const override { return true; }
    bool isDisposed() const { return _disposed; }
    // System operations in the foreground that are under way (keepPresenceWhile).
    int foregroundOperationCount() const { return _foregroundOperations; }

#ifndef Q_MOC_RUN
    // Presence is wanted from now on; completes after the reconcile run that serves the request.
    QCoro::Task<void> start() override;
    // Presence is stopped and started again; completes after the reconcile run.
    QCoro::Task<void> restart();
    // Stores the switch and applies it to running presence; requests run one after another.
    // A failure puts the switch and its preference back and reaches the caller.
    QCoro::Task<void> setReceiveEnabled(bool enabled) override;
    // Saves a custom device name (core::ArgumentError with the validation message when it is
    // refused) and restarts presence when it is wanted.
    QCoro::Task<void> updateDeviceAlias(QString name) override;
    // Forgets the custom device name and goes back to the host name.
    QCoro::Task<void> restoreSystemDeviceName() override;
    // Counts a system operation in the foreground (a folder panel) around the action.
    QCoro::Task<void> keepPresenceWhile(std::function<QCoro::Task<void>()> action) override;
    // Shuts down once: stops observing, waits for the running work, disposes the presence
    // repository and then, whatever that gave, runs the shutdown sequence. A later call
    // completes once the first one has ended, without running anything again.
    QCoro::Task<void> disposeLifecycle();
#endif

    void didChangeAppLifecycleState(core::AppLifecycleState state);

Q_SIGNALS:
    void receiveEnabledChanged();
    void activeChanged();
    void deviceNameChanged();
    void aliasIsCustomChanged();

private:
#ifndef Q_MOC_RUN
    struct RunOutcome {
        std::exception_ptr error;
    };

    void loadReceiveSwitch();
    // The pending reconcile run, or a new one.
    channel::OneShot<RunOutcome> scheduleReconcile();
    QCoro::Task<void> driveRun(channel::OneShot<RunOutcome> run, quint64 runId);
    QCoro::Task<void> reconcile();
    static QCoro::Task<void> awaitRun(channel::OneShot<RunOutcome> run);
    bool workDue() const;
    QCoro::Task<void> receiveStep(quint64 number, bool enabled);
    QCoro::Task<QString> resolveDeviceName();
    QCoro::Task<QString> lookUpDeviceName();
    QCoro::Task<void> dispose();
    QCoro::Task<void> followNetworkChanges();
#endif

    void setReceiveEnabledValue(bool value);
    void setActive(bool value);
    void setDeviceName(const QString &name, bool custom);

    std::shared_ptr<PeerPresenceRepository> _repository;
    std::shared_ptr<core::PreferencesStore> _preferences;
    DisposeAllServices _disposeAllServices;
    std::shared_ptr<network::NetworkInterfaceService> _networkInterfaces;
    std::shared_ptr<core::AppLifecycleSource> _appLifecycle;
    HostName _hostName;
    Clock _clock;

    bool _receiveEnabled = true;
    bool _active = false;
    QString _deviceName;
    bool _aliasIsCustom = false;

    bool _disposed = false;
    bool _receiveSwitchLoaded = false;
    bool _wanted = false;
    bool _restartRequested = false;
    bool _browsingRefreshRequested = false;
    std::optional<qint64> _leftForegroundAt;
    std::optional<core::AppLifecycleState> _lastLifecycleState;
    int _foregroundOperations = 0;
    quint64 _receiveRequests = 0;
#ifndef Q_MOC_RUN
    std::optional<channel::OneShot<RunOutcome>> _pendingRun;
    quint64 _pendingRunId = 0;
    quint64 _runIds = 0;
    core::SerialChain _receiveQueue;
    std::optional<QString> _resolvedName;
    // Bumped whenever the cached name is replaced, so that a lookup begun before does not
    // overwrite it.
    core::TicketCounter _nameGeneration;
    core::SingleFlight<QString> _nameLookup;
    std::optional<channel::OneShotEvent> _disposal;
    core::Subscription<core::StreamEvent> _networkChanges;
#endif
    QMetaObject::Connection _lifecycleConnection;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
