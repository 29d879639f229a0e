#pragma once

// The network diagnostics page's controller: the local interfaces with the interface choice,
// whether device discovery runs and what it sees, and from all of it one overall status and an
// ordered list of findings. Opening the page starts presence when it is not running; Check
// Network and every interface choice restart it. Nothing outlives the page: the choice belongs
// to the interface service and presence to the presence lifecycle.
#include "core/service_registry.h"
#include "infrastructure/network_interfaces/lan_network_interface.h"
#include "l10n/app_l10n.h"
#include "modules/network/domain/network_finding.h"
#include "network_finding_list_model.h"
#include "network_interface_option.h"
#include "network_interface_row_model.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// moc cannot parse the coroutine headers and needs none of their declarations.
#ifndef Q_MOC_RUN
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/transfer_records/transfer_records.h"
#endif

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {
class PeerPresenceLifecycle;
class PeerPresenceRepository;
struct NearbyPeer;
} // namespace wendro::peer_transfer

namespace wendro::network {

class NetworkInterfaceService;

class NetworkDiagnosticsController : public QObject, public core::LifecycleService {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the network binding registers it; the page receives it")
    // "checking", "ready", "warning" or "error".
    Q_PROPERTY(QString statusTone READ statusToneName NOTIFY diagnosticsChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY diagnosticsChanged)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY diagnosticsChanged)
    // The dropdown's value: the selected interface's name, or kAutomaticOption.
    Q_PROPERTY(QString selectedOption READ selectedOption NOTIFY diagnosticsChanged)
    Q_PROPERTY(QString selectionDescription READ selectionDescription NOTIFY diagnosticsChanged)
    Q_PROPERTY(QString lastCheckedLabel READ lastCheckedLabel NOTIFY diagnosticsChanged)
    // The dropdown's items: the automatic option, then one per interface.
    Q_PROPERTY(QList<wendro::network::NetworkInterfaceOption> interfaceOptions READ interfaceOptions NOTIFY diagnosticsChanged)
    Q_PROPERTY(bool presenceActive READ presenceActive NOTIFY diagnosticsChanged)
    Q_PROPERTY(int nearbyDeviceCount READ nearbyDeviceCount NOTIFY diagnosticsChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY diagnosticsChanged)
    Q_PROPERTY(QString discoveryError READ discoveryErrorText NOTIFY diagnosticsChanged)
    Q_PROPERTY(bool anyFindingResolved READ anyFindingResolved NOTIFY diagnosticsChanged)
    Q_PROPERTY(wendro::network::NetworkInterfaceRowModel *interfaceRows READ interfaceRows CONSTANT)
    Q_PROPERTY(wendro::network::NetworkFindingListModel *findingRows READ findingRows CONSTANT)

public:
    // The dropdown's value for "no saved interface"; never stored.
    static constexpr const char *kAutomaticOption = "__automatic__";

    using Messages = std::function<const l10n::AppLocalizations &()>;
#ifndef Q_MOC_RUN
    // The platform the application runs on; it picks the platform's own possible cause.
    using PlatformResolver = std::function<peer_transfer::PeerPlatform()>;
    static peer_transfer::PeerPlatform currentPlatform();

    NetworkDiagnosticsController(std::shared_ptr<NetworkInterfaceService> interfaces,
                                 std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle,
                                 std::shared_ptr<peer_transfer::PeerPresenceRepository> presence,
                                 PlatformResolver platformResolver = &NetworkDiagnosticsController::currentPlatform,
                                 Messages messages = &l10n::appL10n, QObject *parent = nullptr);
#endif
    ~NetworkDiagnosticsController() override;

    // Subscribes to the nearby devices, then reads the interfaces and starts presence without
    // awaiting it.
    void onStart() override;
    // Stops listening; later results leave the state untouched.
    QCoro::Task<void> onClose() override;

    // Check Network: reads the interfaces again and restarts presence. Ignored while a check or
    // a choice runs.
    Q_INVOKABLE void refreshDiagnostics();
    // An interface name or kAutomaticOption; a change is saved and presence restarted.
    Q_INVOKABLE void selectOption(const QString &value);
#ifndef Q_MOC_RUN
    QCoro::Task<void> runRefreshDiagnostics();
    // Nothing (none) is ignored.
    QCoro::Task<void> runSelectOption(std::optional<QString> value);

    const QList<peer_transfer::NearbyPeer> &nearbyPeers() const { return _nearbyPeers; }
#endif
    const std::optional<QString> &discoveryError() const { return _discoveryError; }
    bool isRefreshing() const { return _isRefreshing; }
    bool isClosed() const { return _closed; }

    // Derived on every read.
    NetworkStatusTone statusTone() const;
    QString statusToneName() const { return networkStatusToneName(statusTone()); }
    QString statusTitle() const;
    QString statusDetail() const;
    QList<NetworkFinding> findings() const;
    QList<LanNetworkInterface> interfaces() const;
    std::optional<LanNetworkInterface> selectedInterface() const;
    std::optional<LanNetworkInterface> effectiveInterface() const;
    QString selectedOption() const;
    QString selectionDescription() const;
    QString lastCheckedLabel() const;
    QList<NetworkInterfaceOption> interfaceOptions() const;
    QList<NetworkInterfaceRow> interfaceRowList() const;
    bool presenceActive() const;
    int nearbyDeviceCount() const { return static_cast<int>(_nearbyPeers.size()); }
    bool anyFindingResolved() const;

    NetworkInterfaceRowModel *interfaceRows() { return &_interfaceRows; }
    NetworkFindingListModel *findingRows() { return &_findingRows; }

Q_SIGNALS:
    // Any value the page shows may have changed; emitted only when one did.
    void diagnosticsChanged();

private:
    struct Shown {
        QString tone, title, detail, option, description, lastChecked;
        QList<NetworkInterfaceOption> options;
        bool active = false;
        int nearby = 0;
        bool refreshing = false;
        QString discoveryError;
        bool operator==(const Shown &other) const = default;
    };

#ifndef Q_MOC_RUN
    QCoro::Task<void> _ensureStarted();
    QCoro::Task<void> listenToNearbyPeers();
    // The refresh or the interface choice, then a presence restart, under the isRefreshing guard.
    QCoro::Task<void> recheck(std::function<QCoro::Task<void>()> firstStep);
#endif
    QString _friendlyDiscoveryError(std::exception_ptr failure) const;
    QString discoveryErrorText() const { return _discoveryError.value_or(QString()); }
    QString foundDevices(bool sentence) const;
    QString platformCauseTitle() const;
    QString platformCauseDetail() const;
    void setDiscoveryError(std::optional<QString> text);
    void setRefreshing(bool refreshing);
    // Re-derives what the page shows and tells it when anything changed.
    void update();

    std::shared_ptr<NetworkInterfaceService> _interfaces;
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> _lifecycle;
    std::shared_ptr<peer_transfer::PeerPresenceRepository> _presence;
#ifndef Q_MOC_RUN
    PlatformResolver _platformResolver;
    QList<peer_transfer::NearbyPeer> _nearbyPeers;
    core::Subscription<QList<peer_transfer::NearbyPeer>> _nearbySubscription;
#endif
    Messages _messages;
    std::optional<QString> _discoveryError;
    bool _isRefreshing = false;
    bool _closed = false;
    bool _started = false;
    Shown _shown;
    NetworkInterfaceRowModel _interfaceRows;
    NetworkFindingListModel _findingRows;
    // The nearby loop, the start and the rechecks; their tokens end with the close or the
    // controller.
    core::TaskScope _scope;
};

} // namespace wendro::network
