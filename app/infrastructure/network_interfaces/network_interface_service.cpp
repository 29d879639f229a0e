#include "network_interface_service.h"
#include "infrastructure/network_interfaces/network_logging.h"

#include "core/error_reporter.h"

#include <QSet>

#include <algorithm>

namespace wendro::network {

namespace {

bool isUsableAddress(const QString &address)
{
    return address != QLatin1StringView("0.0.0.0") && !address.startsWith(QLatin1StringView("127."))
        && !address.startsWith(QLatin1StringView("169.254."));
}

bool isDiscouragedKind(LanNetworkInterfaceKind kind)
{
    return kind == LanNetworkInterfaceKind::vpn || kind == LanNetworkInterfaceKind::virtualInterface
        || kind == LanNetworkInterfaceKind::mobile;
}

} // namespace

QList<LanNetworkInterface> mapInterfaces(const QList<SystemInterfaceEntry> &entries)
{
    struct Group {
        QString name;
        int index = 0;
        QSet<QString> addresses;
    };
    QList<Group> groups;
    for (const SystemInterfaceEntry &entry : entries) {
        QSet<QString> usable;
        for (const QString &address : entry.addresses) {
            if (isUsableAddress(address))
                usable.insert(address);
        }
        if (usable.isEmpty())
            continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group &g) { return g.name == entry.name; });
        if (it == groups.end())
            groups.append(Group{entry.name, entry.index, usable});
        else
            it->addresses.unite(usable);
    }
    QList<LanNetworkInterface> result;
    for (const Group &group : groups) {
        QStringList addresses(group.addresses.begin(), group.addresses.end());
        std::sort(addresses.begin(), addresses.end());
        const LanNetworkInterfaceKind kind = classifyInterfaceName(group.name);
        const bool hasPrivate = std::any_of(addresses.begin(), addresses.end(), isPrivateIpv4);
        const int score = lanNetworkInterfaceKindWeight(kind) + (hasPrivate ? 100 : 0);
        result.append(LanNetworkInterface(group.name, group.index, addresses, kind, score));
    }
    return result;
}

QString interfacesSignature(const QList<LanNetworkInterface> &interfaces)
{
    QStringList parts;
    for (const LanNetworkInterface &item : interfaces)
        parts.append(item.name() + u':' + QString::number(item.index()) + u':' + item.addresses().join(u','));
    std::sort(parts.begin(), parts.end());
    return parts.join(u'|');
}

QList<LanNetworkInterface> rankInterfaces(QList<LanNetworkInterface> interfaces)
{
    std::sort(interfaces.begin(), interfaces.end(), [](const LanNetworkInterface &a, const LanNetworkInterface &b) {
        if (a.score() != b.score())
            return a.score() > b.score();
        return a.name() < b.name();
    });
    return interfaces;
}

std::optional<LanNetworkInterface> recommendInterface(const QList<LanNetworkInterface> &interfaces)
{
    if (interfaces.isEmpty())
        return std::nullopt;
    const QList<LanNetworkInterface> ranked = rankInterfaces(interfaces);
    for (const LanNetworkInterface &item : ranked) {
        if (!isDiscouragedKind(item.kind()) && item.hasPrivateAddress())
            return item;
    }
    return ranked.first();
}

NetworkInterfaceService::NetworkInterfaceService(std::shared_ptr<core::PreferencesStore> preferences,
                                                 Messages messages,
                                                 std::shared_ptr<NetworkInterfaceLoader> loader,
                                                 std::shared_ptr<ConnectivitySource> connectivity, Clock clock)
    : _preferences(std::move(preferences)), _messages(std::move(messages)), _loader(std::move(loader)),
      _connectivity(std::move(connectivity)), _clock(std::move(clock))
{
    _selectedInterfaceName = _preferences->getString(QLatin1StringView(kPreferenceKey));
}

NetworkInterfaceService::~NetworkInterfaceService()
{
    _scope.end();
    close();
}

void NetworkInterfaceService::onStart()
{
    if (_disposed)
        return;
    _connectivityConnections.append(connect(_connectivity.get(), &ConnectivitySource::changed, this, [this] {
        _scope.spawn(refresh(), QStringLiteral("NetworkInterfaceService.refresh"));
    }));
    _connectivityConnections.append(
        connect(_connectivity.get(), &ConnectivitySource::failed, this, [](const QString &error) {
            qCWarning(lcNetwork).noquote() << QStringLiteral("[Network] 网络状态监听失败：") + error;
        }));
    _connectivity->start();
    _scope.spawn(refresh(), QStringLiteral("NetworkInterfaceService.refresh"));
}

QCoro::Task<void> NetworkInterfaceService::onClose()
{
    close();
    co_await _scope.close();
}

void NetworkInterfaceService::close()
{
    if (_disposed)
        return;
    _disposed = true;
    _scope.end();
    for (const QMetaObject::Connection &connection : std::as_const(_connectivityConnections))
        disconnect(connection);
    _connectivityConnections.clear();
    if (_connectivity)
        _connectivity->stop();
}

QCoro::Task<void> NetworkInterfaceService::refresh()
{
    if (_disposed)
        co_return;
    auto reading = [this]() { return readOnce(); };
    QCoro::Task<void> joined = _reading.run(std::move(reading));
    co_await std::move(joined);
}

QCoro::Task<void> NetworkInterfaceService::readOnce()
{
    const core::TaskScope::Token alive = _scope.token();
    setErrorText(std::nullopt);
    QList<SystemInterfaceEntry> entries;
    std::exception_ptr failure;
    bool socketError = false;
    try {
        entries = co_await _loader->listInterfaces();
    } catch (const InterfaceListingSocketError &) {
        failure = std::current_exception();
        socketError = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || _disposed)
        co_return;
    if (failure) {
        if (socketError) {
            setErrorText(_messages().networkInterfacesPermissionError());
        } else {
            setErrorText(_messages().networkInterfacesReadFailed());
            qCWarning(lcNetwork).noquote() << QStringLiteral("[Network] 读取本机网卡失败：") + core::describeException(failure);
        }
        co_return;
    }
    const QList<LanNetworkInterface> mapped = mapInterfaces(entries);
    const std::optional<QString> previous = _signature;
    const QString signature = interfacesSignature(mapped);
    _signature = signature;
    const bool listChanged = mapped != _interfaceList;
    _interfaceList = mapped;
    _lastRefreshedAt = _clock();
    if (listChanged)
        Q_EMIT interfaceListChanged();
    Q_EMIT lastRefreshedAtChanged();
    if (previous && *previous != signature)
        Q_EMIT networkChanges();
}

void NetworkInterfaceService::setErrorText(std::optional<QString> text)
{
    if (_errorText == text)
        return;
    _errorText = std::move(text);
    Q_EMIT errorTextChanged();
}

QList<LanNetworkInterface> NetworkInterfaceService::orderedInterfaces() const
{
    return rankInterfaces(_interfaceList);
}

std::optional<LanNetworkInterface> NetworkInterfaceService::recommendedInterface() const
{
    return recommendInterface(_interfaceList);
}

std::optional<LanNetworkInterface> NetworkInterfaceService::selectedInterface() const
{
    if (!_selectedInterfaceName)
        return std::nullopt;
    for (const LanNetworkInterface &item : _interfaceList) {
        if (item.name() == *_selectedInterfaceName)
            return item;
    }
    return std::nullopt;
}

std::optional<LanNetworkInterface> NetworkInterfaceService::effectiveInterface() const
{
    if (auto selected = selectedInterface())
        return selected;
    return recommendedInterface();
}

bool NetworkInterfaceService::savedSelectionUnavailable() const
{
    return _selectedInterfaceName.has_value() && !selectedInterface().has_value();
}

QString NetworkInterfaceService::kindLabel(LanNetworkInterfaceKind kind) const
{
    const l10n::AppLocalizations &messages = _messages();
    switch (kind) {
    case LanNetworkInterfaceKind::wifi:
        return messages.networkKindWifi();
    case LanNetworkInterfaceKind::ethernet:
        return messages.networkKindEthernet();
    case LanNetworkInterfaceKind::vpn:
        return messages.networkKindVpn();
    case LanNetworkInterfaceKind::virtualInterface:
        return messages.networkKindVirtual();
    case LanNetworkInterfaceKind::mobile:
        return messages.networkKindMobile();
    case LanNetworkInterfaceKind::other:
        break;
    }
    return messages.networkKindOther();
}

QCoro::Task<void> NetworkInterfaceService::selectInterface(std::optional<QString> name)
{
    if (_disposed)
        co_return;
    std::optional<QString> choice;
    if (name) {
        const QString trimmed = name->trimmed();
        if (!trimmed.isEmpty())
            choice = trimmed;
    }
    if (choice) {
        const bool listed = std::any_of(_interfaceList.begin(), _interfaceList.end(),
                                        [&](const LanNetworkInterface &item) { return item.name() == *choice; });
        if (!listed)
            co_return;
    }
    if (choice == _selectedInterfaceName)
        co_return;
    _selectedInterfaceName = choice;
    Q_EMIT selectedInterfaceNameChanged();
    Q_EMIT interfaceListChanged(); // savedSelectionUnavailable depends on the choice
    const QString key = QLatin1StringView(kPreferenceKey);
    if (choice)
        co_await _preferences->setString(key, *choice);
    else
        co_await _preferences->remove(key);
}

} // namespace wendro::network
