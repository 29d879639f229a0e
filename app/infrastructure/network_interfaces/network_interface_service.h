#pragma once

// The application's one view of the local IPv4 interfaces: reading, classification, ranking,
// the saved manual choice and a change signal.
#include "core/clock.h"
#include "core/preferences_store.h"
#include "core/serial_chain.h"
#include "core/service_registry.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/network_interfaces/connectivity_source.h"
#include "infrastructure/network_interfaces/lan_network_interface.h"
#include "infrastructure/network_interfaces/network_interface_loader.h"
#include "l10n/app_l10n.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::network {

// Groups the system's entries by name (the first entry fixes the index), drops unusable
// addresses, sorts each address set and scores each interface.
QList<LanNetworkInterface> mapInterfaces(const QList<SystemInterfaceEntry> &entries);
// A text that changes exactly when an interface, index or address was added, removed or changed.
QString interfacesSignature(const QList<LanNetworkInterface> &interfaces);
// Score descending, then name ascending.
QList<LanNetworkInterface> rankInterfaces(QList<LanNetworkInterface> interfaces);
// The first of the ranking that is neither vpn, virtual nor mobile and has a private address;
// else the first of the ranking; none for no interfaces.
std::optional<LanNetworkInterface> recommendInterface(const QList<LanNetworkInterface> &interfaces);

class NetworkInterfaceService : public QObject, public core::LifecycleService {
    Q_OBJECT
    Q_PROPERTY(QString selectedInterfaceName READ selectedInterfaceNameText NOTIFY selectedInterfaceNameChanged)
    Q_PROPERTY(QString errorText READ errorTextValue NOTIFY errorTextChanged)
    Q_PROPERTY(QDateTime lastRefreshedAt READ lastRefreshedAtValue NOTIFY lastRefreshedAtChanged)
    Q_PROPERTY(bool savedSelectionUnavailable READ savedSelectionUnavailable NOTIFY interfaceListChanged)

public:
    static constexpr const char *kPreferenceKey = "wend.transfer.network_interface.v1";

    // The messages of the language current at the call.
    using Messages = std::function<const l10n::AppLocalizations &()>;
    using Clock = core::WallClock;

    NetworkInterfaceService(std::shared_ptr<core::PreferencesStore> preferences, Messages messages = &l10n::appL10n,
                            std::shared_ptr<NetworkInterfaceLoader> loader = std::make_shared<GetifaddrsNetworkInterfaceLoader>(),
                            std::shared_ptr<ConnectivitySource> connectivity = std::make_shared<RtnetlinkConnectivitySource>(),
                            Clock clock = &core::systemTime);
    ~NetworkInterfaceService() override;

    // Subscribes to connectivity changes and starts the first reading without awaiting it.
    void onStart() override;
    QCoro::Task<void> onClose() override;
    void close();

    // Reads the interfaces; a call while a reading runs joins it. Never fails: see errorText.
    QCoro::Task<void> refresh();

    const QList<LanNetworkInterface> &interfaceList() const { return _interfaceList; }
    const std::optional<QString> &selectedInterfaceName() const { return _selectedInterfaceName; }
    const std::optional<QString> &errorText() const { return _errorText; }
    const std::optional<QDateTime> &lastRefreshedAt() const { return _lastRefreshedAt; }

    QList<LanNetworkInterface> orderedInterfaces() const;
    std::optional<LanNetworkInterface> recommendedInterface() const;
    std::optional<LanNetworkInterface> selectedInterface() const;
    std::optional<LanNetworkInterface> effectiveInterface() const;
    bool savedSelectionUnavailable() const;
    QString kindLabel(LanNetworkInterfaceKind kind) const;

    // Sets (a name of a listed interface) or clears (none or blank) the manual choice.
    QCoro::Task<void> selectInterface(std::optional<QString> name);

    bool isDisposed() const { return _disposed; }

    // The networkChanges events as a subscription of the listener's own; it ends when the
    // service is destroyed.
    core::Subscription<core::StreamEvent> watchNetworkChanges()
    {
        return core::subscribeSignal(this, &NetworkInterfaceService::networkChanges);
    }

Q_SIGNALS:
    // One event per reading whose interfaces differ from the previous successful reading.
    void networkChanges();
    void interfaceListChanged();
    void selectedInterfaceNameChanged();
    void errorTextChanged();
    void lastRefreshedAtChanged();

private:
    QCoro::Task<void> readOnce();
    void setErrorText(std::optional<QString> text);
    QString selectedInterfaceNameText() const { return _selectedInterfaceName.value_or(QString()); }
    QString errorTextValue() const { return _errorText.value_or(QString()); }
    QDateTime lastRefreshedAtValue() const { return _lastRefreshedAt.value_or(QDateTime()); }

    std::shared_ptr<core::PreferencesStore> _preferences;
    Messages _messages;
    std::shared_ptr<NetworkInterfaceLoader> _loader;
    std::shared_ptr<ConnectivitySource> _connectivity;
    Clock _clock;

    QList<LanNetworkInterface> _interfaceList;
    std::optional<QString> _selectedInterfaceName;
    std::optional<QString> _errorText;
    std::optional<QDateTime> _lastRefreshedAt;
    std::optional<QString> _signature;
    core::SingleFlight<void> _reading;
    QList<QMetaObject::Connection> _connectivityConnections;
    bool _disposed = false;
    // The refreshes it starts itself; their tokens end with the close or the service.
    core::TaskScope _scope;
};

} // namespace wendro::network
