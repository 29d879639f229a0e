#pragma once

// One local IPv4 network interface as the transfer services see it, and the rules that
// classify and score it.
#include <QString>
#include <QStringList>

namespace wendro::network {

// The order is fixed; pages and logs rely on it.
enum class LanNetworkInterfaceKind { wifi, ethernet, vpn, virtualInterface, mobile, other };

// The kind's own name ("wifi", "ethernet", "vpn", "virtual", "mobile", "other").
QString lanNetworkInterfaceKindName(LanNetworkInterfaceKind kind);
// The ranking weight of a kind.
int lanNetworkInterfaceKindWeight(LanNetworkInterfaceKind kind);

// The kind of an interface, decided by its name alone (rules tested in order, first match wins).
LanNetworkInterfaceKind classifyInterfaceName(const QString &name);

// True for dotted-decimal texts of exactly four integer parts in 10/8, 172.16/12 or 192.168/16.
// No part is limited to 255; anything else is false.
bool isPrivateIpv4(const QString &address);

// An immutable value: a changed interface is a new value.
class LanNetworkInterface {
public:
    LanNetworkInterface() = default;
    // `addresses` must already be free of duplicates and sorted; `score` follows from kind and
    // addresses (see mapInterfaces in the service).
    LanNetworkInterface(QString name, int index, QStringList addresses, LanNetworkInterfaceKind kind, int score);

    const QString &name() const { return _name; }
    int index() const { return _index; }
    const QStringList &addresses() const { return _addresses; }
    LanNetworkInterfaceKind kind() const { return _kind; }
    int score() const { return _score; }

    bool hasPrivateAddress() const;
    // vpn, virtual or mobile interfaces, and those without a private address, deserve a look.
    bool needsAttention() const;

    bool operator==(const LanNetworkInterface &other) const = default;

private:
    QString _name;
    int _index = 0;
    QStringList _addresses;
    LanNetworkInterfaceKind _kind = LanNetworkInterfaceKind::other;
    int _score = 0;
};

} // namespace wendro::network
