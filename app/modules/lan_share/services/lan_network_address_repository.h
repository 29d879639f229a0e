#pragma once

// The local addresses on which a link can be offered: the interface service's ranking, with a
// saved manual interface first.
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "modules/lan_share/domain/lan_share_records.h"

#include <QCoroTask>
#include <QList>

#include <memory>

namespace wendro::lan_share {

class LanNetworkAddressRepository {
public:
    explicit LanNetworkAddressRepository(std::shared_ptr<network::NetworkInterfaceService> interfaces);
    virtual ~LanNetworkAddressRepository() = default;

    // Reads the interfaces again, then every address of every interface, unfiltered: the saved
    // interface (when it is listed) first, the others by score, then name.
    virtual QCoro::Task<QList<LanNetworkAddress>> load();

private:
    std::shared_ptr<network::NetworkInterfaceService> _interfaces;
};

} // namespace wendro::lan_share
