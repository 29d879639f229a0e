#include "lan_network_interface.h"

#include <QStringView>

namespace wendro::network {

QString lanNetworkInterfaceKindName(LanNetworkInterfaceKind kind)
{
    switch (kind) {
    case LanNetworkInterfaceKind::wifi:
        return QStringLiteral("wifi");
    case LanNetworkInterfaceKind::ethernet:
        return QStringLiteral("ethernet");
    case LanNetworkInterfaceKind::vpn:
        return QStringLiteral("vpn");
    case LanNetworkInterfaceKind::virtualInterface:
        return QStringLiteral("virtual");
    case LanNetworkInterfaceKind::mobile:
        return QStringLiteral("mobile");
    case LanNetworkInterfaceKind::other:
        break;
    }
    return QStringLiteral("other");
}

int lanNetworkInterfaceKindWeight(LanNetworkInterfaceKind kind)
{
    switch (kind) {
    case LanNetworkInterfaceKind::wifi:
        return 40;
    case LanNetworkInterfaceKind::ethernet:
        return 30;
    case LanNetworkInterfaceKind::vpn:
        return -100;
    case LanNetworkInterfaceKind::virtualInterface:
        return -120;
    case LanNetworkInterfaceKind::mobile:
        return -60;
    case LanNetworkInterfaceKind::other:
        break;
    }
    return 10;
}

namespace {

bool startsWithAny(const QString &name, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (name.startsWith(QLatin1StringView(prefix)))
            return true;
    }
    return false;
}

bool containsAny(const QString &name, std::initializer_list<const char *> parts)
{
    for (const char *part : parts) {
        if (name.contains(QLatin1StringView(part)))
            return true;
    }
    return false;
}

} // namespace

LanNetworkInterfaceKind classifyInterfaceName(const QString &rawName)
{
    const QString name = rawName.toLower();
    if (containsAny(name, {"utun", "vpn"}) || startsWithAny(name, {"tun", "tap", "wg", "ppp"}))
        return LanNetworkInterfaceKind::vpn;
    // The second list holds the Linux names of bridges, container and machine links.
    if (containsAny(name, {"awdl", "llw", "bridge", "docker", "vmnet", "vbox", "hyper-v", "loopback"})
        || startsWithAny(name, {"virbr", "br-", "veth", "vnet", "lxcbr", "lxdbr", "cni", "podman"}))
        return LanNetworkInterfaceKind::virtualInterface;
    if (startsWithAny(name, {"rmnet", "pdp_ip", "ccmni"}) || containsAny(name, {"wwan", "cellular"}))
        return LanNetworkInterfaceKind::mobile;
    if (containsAny(name, {"wifi", "wi-fi"}) || startsWithAny(name, {"wlan", "wl"}) || name == QLatin1StringView("en0"))
        return LanNetworkInterfaceKind::wifi;
    if (name.contains(QLatin1StringView("ethernet")) || startsWithAny(name, {"eth", "en"}))
        return LanNetworkInterfaceKind::ethernet;
    return LanNetworkInterfaceKind::other;
}

bool isPrivateIpv4(const QString &address)
{
    const QList<QStringView> parts = QStringView(address).split(u'.');
    if (parts.size() != 4)
        return false;
    qlonglong values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toLongLong(&ok);
        if (!ok)
            return false;
    }
    if (values[0] == 10)
        return true;
    if (values[0] == 172 && values[1] >= 16 && values[1] <= 31)
        return true;
    return values[0] == 192 && values[1] == 168;
}

LanNetworkInterface::LanNetworkInterface(QString name, int index, QStringList addresses, LanNetworkInterfaceKind kind,
                                         int score)
    : _name(std::move(name)), _index(index), _addresses(std::move(addresses)), _kind(kind), _score(score)
{
}

bool LanNetworkInterface::hasPrivateAddress() const
{
    for (const QString &address : _addresses) {
        if (isPrivateIpv4(address))
            return true;
    }
    return false;
}

bool LanNetworkInterface::needsAttention() const
{
    return _kind == LanNetworkInterfaceKind::vpn || _kind == LanNetworkInterfaceKind::virtualInterface
        || _kind == LanNetworkInterfaceKind::mobile || !hasPrivateAddress();
}

} // namespace wendro::network
