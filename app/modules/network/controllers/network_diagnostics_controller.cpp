#include "network_diagnostics_controller.h"
#include "infrastructure/network_interfaces/network_logging.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "l10n/app_locale_controller.h"

#include <algorithm>

namespace wendro::network {

namespace {

const QString &automaticOption()
{
    static const QString value = QString::fromLatin1(NetworkDiagnosticsController::kAutomaticOption);
    return value;
}

} // namespace

peer_transfer::PeerPlatform NetworkDiagnosticsController::currentPlatform()
{
    return peer_transfer::PeerPresenceLifecycle::kPlatform;
}

NetworkDiagnosticsController::NetworkDiagnosticsController(std::shared_ptr<NetworkInterfaceService> interfaces,
                                                           std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle,
                                                           std::shared_ptr<peer_transfer::PeerPresenceRepository> presence,
                                                           PlatformResolver platformResolver, Messages messages,
                                                           QObject *parent)
    : QObject(parent), _interfaces(std::move(interfaces)), _lifecycle(std::move(lifecycle)),
      _presence(std::move(presence)), _platformResolver(std::move(platformResolver)), _messages(std::move(messages))
{
    NetworkInterfaceService *service = _interfaces.get();
    connect(service, &NetworkInterfaceService::interfaceListChanged, this, &NetworkDiagnosticsController::update);
    connect(service, &NetworkInterfaceService::selectedInterfaceNameChanged, this, &NetworkDiagnosticsController::update);
    connect(service, &NetworkInterfaceService::errorTextChanged, this, &NetworkDiagnosticsController::update);
    connect(service, &NetworkInterfaceService::lastRefreshedAtChanged, this, &NetworkDiagnosticsController::update);
    connect(_lifecycle.get(), &peer_transfer::PeerPresenceLifecycle::activeChanged, this,
            &NetworkDiagnosticsController::update);
    // Every text is taken from the language current when it is read.
    connect(l10n::AppLocaleController::instance().get(), &l10n::AppLocaleController::languageChanged, this,
            &NetworkDiagnosticsController::update);
    update();
}

NetworkDiagnosticsController::~NetworkDiagnosticsController()
{
    _scope.end();
    _closed = true;
    _nearbySubscription.cancel();
}

void NetworkDiagnosticsController::onStart()
{
    if (_started || _closed)
        return;
    _started = true;
    try {
        _nearbySubscription = _presence->watchNearbyPeers();
        _scope.spawn(listenToNearbyPeers(), QStringLiteral("NetworkDiagnosticsController.nearbyPeers"));
    } catch (...) {
        setDiscoveryError(_friendlyDiscoveryError(std::current_exception()));
    }
    _scope.spawn(_ensureStarted(), QStringLiteral("NetworkDiagnosticsController.ensureStarted"));
}

// The close ends the tokens without waiting for the work still running: a presence restart may
// take as long as the engine likes, and the page's release must not wait for it. That work ends
// at its next resumption without touching the controller.
QCoro::Task<void> NetworkDiagnosticsController::onClose()
{
    _closed = true;
    _scope.end();
    _nearbySubscription.cancel();
    co_return;
}

QCoro::Task<void> NetworkDiagnosticsController::_ensureStarted()
{
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<NetworkInterfaceService> interfaces = _interfaces;
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle = _lifecycle;
    std::exception_ptr failure;
    try {
        co_await interfaces->refresh();
        co_await lifecycle->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _closed || !failure)
        co_return;
    setDiscoveryError(_friendlyDiscoveryError(failure));
}

QCoro::Task<void> NetworkDiagnosticsController::listenToNearbyPeers()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        for (;;) {
            QCoro::Task<std::optional<QList<peer_transfer::NearbyPeer>>> next = _nearbySubscription.next();
            std::optional<QList<peer_transfer::NearbyPeer>> peers = co_await std::move(next);
            if (!alive || _closed || !peers)
                co_return;
            _nearbyPeers = std::move(*peers);
            _discoveryError.reset();
            update();
        }
    } catch (...) {
        if (alive && !_closed)
            setDiscoveryError(_friendlyDiscoveryError(std::current_exception()));
    }
}

void NetworkDiagnosticsController::refreshDiagnostics()
{
    _scope.spawn(runRefreshDiagnostics(), QStringLiteral("NetworkDiagnosticsController.refreshDiagnostics"));
}

void NetworkDiagnosticsController::selectOption(const QString &value)
{
    std::optional<QString> chosen;
    if (!value.isNull())
        chosen = value;
    _scope.spawn(runSelectOption(std::move(chosen)), QStringLiteral("NetworkDiagnosticsController.selectOption"));
}

QCoro::Task<void> NetworkDiagnosticsController::runRefreshDiagnostics()
{
    std::shared_ptr<NetworkInterfaceService> interfaces = _interfaces;
    // Made before it is awaited: a temporary inside the co_await expression is not safe here.
    std::function<QCoro::Task<void>()> step = [interfaces]() { return interfaces->refresh(); };
    QCoro::Task<void> checking = recheck(std::move(step));
    co_await std::move(checking);
}

QCoro::Task<void> NetworkDiagnosticsController::runSelectOption(std::optional<QString> value)
{
    if (_closed || _isRefreshing || !value)
        co_return;
    std::optional<QString> choice;
    if (*value != automaticOption())
        choice = *value;
    // The stored choice counts, also when its interface is absent now.
    if (choice == _interfaces->selectedInterfaceName())
        co_return;
    std::shared_ptr<NetworkInterfaceService> interfaces = _interfaces;
    std::function<QCoro::Task<void>()> step = [interfaces, choice]() { return interfaces->selectInterface(choice); };
    QCoro::Task<void> choosing = recheck(std::move(step));
    co_await std::move(choosing);
}

QCoro::Task<void> NetworkDiagnosticsController::recheck(std::function<QCoro::Task<void>()> firstStep)
{
    if (_closed || _isRefreshing)
        co_return;
    const core::TaskScope::Token alive = _scope.token();
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle = _lifecycle;
    _discoveryError.reset();
    setRefreshing(true);
    std::exception_ptr failure;
    try {
        co_await firstStep();
        co_await lifecycle->restart();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _closed)
        co_return;
    if (failure)
        _discoveryError = _friendlyDiscoveryError(failure);
    setRefreshing(false);
}

QString NetworkDiagnosticsController::_friendlyDiscoveryError(std::exception_ptr failure) const
{
    const l10n::AppLocalizations &messages = _messages();
    qCWarning(lcNetwork).noquote() << QStringLiteral("[Network] 设备发现启动失败 error=%1").arg(core::describeException(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const core::PlatformException &error) {
        if (error.code() == QLatin1StringView("permission_denied") || error.code() == QLatin1StringView("not_ready"))
            return messages.networkDiscoveryErrorUnavailable();
        if (error.code() == QLatin1StringView("cancelled"))
            return messages.networkDiscoveryErrorCancelled();
        return messages.networkDiscoveryErrorPlatform();
    } catch (...) {
        return messages.networkDiscoveryErrorGeneric();
    }
}

void NetworkDiagnosticsController::setDiscoveryError(std::optional<QString> text)
{
    _discoveryError = std::move(text);
    update();
}

void NetworkDiagnosticsController::setRefreshing(bool refreshing)
{
    _isRefreshing = refreshing;
    update();
}

bool NetworkDiagnosticsController::presenceActive() const
{
    return _lifecycle->active();
}

NetworkStatusTone NetworkDiagnosticsController::statusTone() const
{
    if (_interfaces->errorText() || _interfaces->interfaceList().isEmpty() || _discoveryError)
        return NetworkStatusTone::error;
    if (_isRefreshing || !presenceActive())
        return NetworkStatusTone::checking;
    const std::optional<LanNetworkInterface> effective = effectiveInterface();
    if ((effective && effective->needsAttention()) || _interfaces->savedSelectionUnavailable())
        return NetworkStatusTone::warning;
    return NetworkStatusTone::ready;
}

QString NetworkDiagnosticsController::foundDevices(bool sentence) const
{
    const l10n::AppLocalizations &messages = _messages();
    const qint64 count = _nearbyPeers.size();
    return sentence ? messages.networkFindingWorkingDetail(count) : messages.networkStatusFound(count);
}

QString NetworkDiagnosticsController::statusTitle() const
{
    const l10n::AppLocalizations &messages = _messages();
    switch (statusTone()) {
    case NetworkStatusTone::checking:
        return messages.networkStatusChecking();
    case NetworkStatusTone::ready:
        // Discovery runs, but claims no success before it has found anything.
        return _nearbyPeers.isEmpty() ? messages.networkStatusNoDevices() : foundDevices(false);
    case NetworkStatusTone::warning:
        return messages.networkStatusWarning();
    case NetworkStatusTone::error:
        break;
    }
    return messages.networkStatusError();
}

QString NetworkDiagnosticsController::statusDetail() const
{
    const l10n::AppLocalizations &messages = _messages();
    if (const std::optional<QString> &error = _interfaces->errorText())
        return *error;
    if (_interfaces->interfaceList().isEmpty())
        return messages.networkDetailNoAddress();
    if (_discoveryError)
        return *_discoveryError;
    if (_isRefreshing || !presenceActive())
        return messages.networkDetailChecking();
    if (_interfaces->savedSelectionUnavailable())
        return messages.networkDetailSavedUnavailable();
    const std::optional<LanNetworkInterface> effective = effectiveInterface();
    if (effective && effective->needsAttention())
        return messages.networkDetailNeedsAttention(_interfaces->kindLabel(effective->kind()));
    if (!_nearbyPeers.isEmpty())
        return messages.networkDetailWorking();
    return messages.networkDetailScanning();
}

QString NetworkDiagnosticsController::platformCauseTitle() const
{
    if (_platformResolver() == peer_transfer::PeerPlatform::macos)
        return _messages().networkFindingLocalNetworkDeniedTitle();
    return _messages().networkFindingFirewallTitle();
}

QString NetworkDiagnosticsController::platformCauseDetail() const
{
    if (_platformResolver() == peer_transfer::PeerPlatform::macos)
        return _messages().networkFindingLocalNetworkDeniedDetail();
    return _messages().networkFindingFirewallDetail();
}

QList<NetworkFinding> NetworkDiagnosticsController::findings() const
{
    const l10n::AppLocalizations &messages = _messages();
    if (const std::optional<QString> &error = _interfaces->errorText())
        return {{NetworkFindingKind::confirmed, messages.networkFindingReadFailedTitle(), *error}};
    if (_interfaces->interfaceList().isEmpty())
        return {{NetworkFindingKind::confirmed, messages.networkFindingNoAddressTitle(), messages.networkFindingNoAddressDetail()}};

    QList<NetworkFinding> result;
    if (_interfaces->savedSelectionUnavailable())
        result.append({NetworkFindingKind::confirmed, messages.networkFindingDisconnectedTitle(),
                       messages.networkFindingDisconnectedDetail()});
    const std::optional<LanNetworkInterface> effective = effectiveInterface();
    if (effective && effective->needsAttention())
        result.append({NetworkFindingKind::confirmed, messages.networkFindingAttentionTitle(),
                       messages.networkFindingAttentionDetail(effective->name(), _interfaces->kindLabel(effective->kind()))});
    if (_discoveryError) {
        result.append({NetworkFindingKind::confirmed, messages.networkFindingScanFailedTitle(), *_discoveryError});
    } else if (!_nearbyPeers.isEmpty()) {
        result.append({NetworkFindingKind::resolved, messages.networkFindingWorkingTitle(), foundDevices(true)});
    } else {
        result.append({NetworkFindingKind::possible, messages.networkFindingIsolationTitle(),
                       messages.networkFindingIsolationDetail()});
        result.append({NetworkFindingKind::possible, platformCauseTitle(), platformCauseDetail()});
        result.append({NetworkFindingKind::possible, messages.networkFindingPeerHiddenTitle(),
                       messages.networkFindingPeerHiddenDetail()});
    }
    return result;
}

bool NetworkDiagnosticsController::anyFindingResolved() const
{
    const QList<NetworkFinding> all = findings();
    return std::any_of(all.begin(), all.end(), [](const NetworkFinding &f) { return f.kind == NetworkFindingKind::resolved; });
}

QList<LanNetworkInterface> NetworkDiagnosticsController::interfaces() const
{
    return _interfaces->orderedInterfaces();
}

std::optional<LanNetworkInterface> NetworkDiagnosticsController::selectedInterface() const
{
    return _interfaces->selectedInterface();
}

std::optional<LanNetworkInterface> NetworkDiagnosticsController::effectiveInterface() const
{
    return _interfaces->effectiveInterface();
}

QString NetworkDiagnosticsController::selectedOption() const
{
    if (const std::optional<LanNetworkInterface> selected = selectedInterface())
        return selected->name();
    return automaticOption();
}

QString NetworkDiagnosticsController::selectionDescription() const
{
    const l10n::AppLocalizations &messages = _messages();
    // Every listed interface has at least one address.
    if (const std::optional<LanNetworkInterface> selected = selectedInterface())
        return messages.networkSelectionManual(selected->name(), selected->addresses().value(0));
    if (const std::optional<LanNetworkInterface> recommended = _interfaces->recommendedInterface())
        return messages.networkSelectionAutomatic(recommended->name(), recommended->addresses().value(0));
    return messages.networkSelectionAutomaticNone();
}

QString NetworkDiagnosticsController::lastCheckedLabel() const
{
    const std::optional<QDateTime> &checked = _interfaces->lastRefreshedAt();
    if (!checked)
        return _messages().networkNotCheckedYet();
    return checked->toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QList<NetworkInterfaceOption> NetworkDiagnosticsController::interfaceOptions() const
{
    QList<NetworkInterfaceOption> options{{automaticOption(), _messages().networkAutomaticOption()}};
    for (const LanNetworkInterface &item : interfaces())
        options.append({item.name(), item.name() + QStringLiteral(" · ") + item.addresses().value(0)});
    return options;
}

QList<NetworkInterfaceRow> NetworkDiagnosticsController::interfaceRowList() const
{
    const QString value = selectedOption();
    const bool automatic = value == automaticOption();
    const std::optional<LanNetworkInterface> recommended = _interfaces->recommendedInterface();
    QList<NetworkInterfaceRow> rows;
    for (const LanNetworkInterface &item : interfaces()) {
        NetworkInterfaceRow row;
        row.name = item.name();
        row.kind = lanNetworkInterfaceKindName(item.kind());
        row.details = _interfaces->kindLabel(item.kind()) + QStringLiteral(" · ") + item.addresses().join(QStringLiteral("、"));
        row.active = value == item.name() || (automatic && recommended && recommended->name() == item.name());
        if (item.needsAttention())
            row.badge = QStringLiteral("review");
        else if (row.active)
            row.badge = automatic ? QStringLiteral("auto") : QStringLiteral("current");
        rows.append(row);
    }
    return rows;
}

void NetworkDiagnosticsController::update()
{
    _interfaceRows.setRows(interfaceRowList());
    _findingRows.setFindings(findings());
    Shown shown{statusToneName(), statusTitle(),      statusDetail(),     selectedOption(),     selectionDescription(),
                lastCheckedLabel(), interfaceOptions(), presenceActive(), nearbyDeviceCount(), _isRefreshing,
                discoveryErrorText()};
    if (shown == _shown)
        return;
    _shown = std::move(shown);
    Q_EMIT diagnosticsChanged();
}

} // namespace wendro::network
