/*
 * Ties the device groups controller to its page's route. dependencies hands the registry a factory
 * and controller looks the result up, so dependencies has to run first.
 */
#include "device_groups_binding.h"

#include "modules/device_groups/controllers/device_groups_controller.h"
#include "shell/app_route.h"

namespace wendro::device_groups {

void DeviceGroupsBinding::dependencies(core::ServiceRegistry &registry, const QString &route)
{
    // The factory keeps this address and runs at a later look-up, so the registry must still exist
    // then and both repositories must be registered.
    core::ServiceRegistry *registered = &registry;
    registry.lazyPut<DeviceGroupsController>(
        [registered] {
            // Deleted on a later turn of the event loop, after the page that used it.
            return std::shared_ptr<DeviceGroupsController>(
                new DeviceGroupsController(registered->get<DeviceGroupRepository>(),
                                           registered->get<peer_transfer::PeerPresenceRepository>()),
                [](DeviceGroupsController *controller) { controller->deleteLater(); });
        },
        route);
}

QObject *DeviceGroupsBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<DeviceGroupsController>(registry);
}

} // namespace wendro::device_groups
