#include "modules/lan_share/services/lan_network_address_repository.h"

namespace wendro::lan_share {

LanNetworkAddressRepository::LanNetworkAddressRepository(std::shared_ptr<network::NetworkInterfaceService> interfaces)
    : _interfaces(std::move(interfaces))
{
}

QCoro::Task<QList<LanNetworkAddress>> LanNetworkAddressRepository::load()
{
    std::shared_ptr<network::NetworkInterfaceService> service = _interfaces;
    co_await service->refresh();
    QList<network::LanNetworkInterface> ordered = service->orderedInterfaces();
    if (const std::optional<network::LanNetworkInterface> selected = service->selectedInterface()) {
        ordered.removeIf([&](const network::LanNetworkInterface &entry) { return entry.name() == selected->name(); });
        ordered.prepend(*selected);
    }
    QList<LanNetworkAddress> addresses;
    for (const network::LanNetworkInterface &entry : ordered) {
        for (const QString &address : entry.addresses())
            addresses.append(LanNetworkAddress{address, entry.name(), network::isPrivateIpv4(address)});
    }
    co_return addresses;
}

} // namespace wendro::lan_share
