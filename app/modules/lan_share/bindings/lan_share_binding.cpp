#include "modules/lan_share/bindings/lan_share_binding.h"

#include "infrastructure/history_store/transfer_history_repository.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/quick_text_coordinator.h"
#include "infrastructure/screen_awake/transfer_screen_awake_coordinator.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "modules/lan_share/controllers/lan_share_controller.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/lan_share/services/lan_share_server.h"
#include "modules/lan_share/services/platform_lan_share_source_repository.h"
#include "shell/custom_toast.h"

namespace wendro::lan_share {

void LanShareBinding::dependencies(core::ServiceRegistry &registry, const QString &)
{
    if (std::shared_ptr<LanShareController> controller = registry.find<LanShareController>()) {
        controller->requestRefreshNetworkAddresses();
        return;
    }
    using namespace peer_transfer;
    auto builder = registry.get<FolderZip64Builder>();
    auto sources = std::make_shared<PlatformLanShareSourceRepository>(registry.get<NativeTransferPlatform>(),
                                                                       builder->sourceReader(), builder);
    core::ServiceRegistry *registryRef = &registry;
    auto server = std::make_shared<LanShareServer>(sources, [registryRef](bool active) {
        // Looked up at each call: the coordinator may be gone during shutdown.
        if (auto awake = registryRef->find<TransferScreenAwakeCoordinator>())
            awake->setSourceActive(TransferScreenAwakeSource::lanShareDownload, active);
    });
    auto addresses = std::make_shared<LanNetworkAddressRepository>(registry.get<network::NetworkInterfaceService>());
    LanShareController::Options options;
    auto clipboard = std::make_shared<GuiClipboardWriter>();
    options.copyText = [clipboard](const QString &text) { clipboard->setPlainText(text); };
    options.notify = [](const QString &title, const QString &message) {
        shell::CustomToast::success(title + QLatin1Char('\n') + message);
    };
    registry.put<LanShareController>(std::make_shared<LanShareController>(
        registry.get<NativeFilePicker>(), registry.get<history::TransferHistoryRepository>(), addresses, server, sources,
        std::move(options)));
}

QObject *LanShareBinding::controller(core::ServiceRegistry &registry)
{
    return registry.find<LanShareController>().get();
}

} // namespace wendro::lan_share
