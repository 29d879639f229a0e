#include "peer_transfer_binding.h"

#include "infrastructure/device_directory/device_group_repository.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "modules/peer_transfer/controllers/peer_transfer_controller.h"
#include "shell/app_route.h"

namespace wendro::peer_transfer {

bool PeerTransferBinding::dependenciesAvailable(core::ServiceRegistry &registry)
{
    return registry.isRegistered<NativeFilePicker>() && registry.isRegistered<PeerPresenceRepository>()
        && registry.isRegistered<PeerPresenceLifecycle>() && registry.isRegistered<TransferSessionRepository>();
}

void PeerTransferBinding::registerController(core::ServiceRegistry &registry)
{
    if (registry.isRegistered<PeerTransferController>() || !dependenciesAvailable(registry))
        return;
    core::ServiceRegistry *source = &registry;
    registry.lazyPut<PeerTransferController>([source] {
        PeerTransferController::Dependencies deps;
        deps.filePicker = source->get<NativeFilePicker>();
        deps.presenceRepository = source->get<PeerPresenceRepository>();
        deps.presenceLifecycle = source->get<PeerPresenceLifecycle>();
        deps.sessionRepository = source->get<TransferSessionRepository>();
        deps.folderArchiveRepository = source->find<FolderArchiveRepository>();
        deps.historyTracker = source->find<OutgoingTransferHistory>();
        deps.resumableCoordinator = source->find<ResumableTransferCoordinator>();
        deps.sharedFileCoordinator = source->find<SharedFileCoordinator>();
        deps.deviceGroupRepository = source->find<device_groups::DeviceGroupRepository>();
        return std::shared_ptr<PeerTransferController>(new PeerTransferController(std::move(deps)),
                                                       [](PeerTransferController *c) { c->deleteLater(); });
    });
}

void PeerTransferBinding::dependencies(core::ServiceRegistry &registry, const QString &)
{
    registerController(registry);
}

QObject *PeerTransferBinding::controller(core::ServiceRegistry &registry)
{
    return shell::pageController<PeerTransferController>(registry);
}

} // namespace wendro::peer_transfer
