#pragma once

// The system's listing of local IPv4 interfaces.
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace wendro::network {

// One entry of the system's listing; a name may occur in several entries.
struct SystemInterfaceEntry {
    QString name;
    int index = 0;
    QStringList addresses;

    bool operator==(const SystemInterfaceEntry &other) const = default;
};

// The listing failed because the system refused access to its sockets.
class InterfaceListingSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetworkInterfaceLoader {
public:
    virtual ~NetworkInterfaceLoader() = default;
    // IPv4 addresses of interfaces that are up, without 127.0.0.0/8 and 169.254.0.0/16, in the
    // system's order.
    virtual QCoro::Task<QList<SystemInterfaceEntry>> listInterfaces() = 0;
};

// Reads the interfaces with getifaddrs(3).
class GetifaddrsNetworkInterfaceLoader : public NetworkInterfaceLoader {
public:
    QCoro::Task<QList<SystemInterfaceEntry>> listInterfaces() override;
};

} // namespace wendro::network
