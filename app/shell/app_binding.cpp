#include "app_binding.h"

#include "core/errors.h"
#include "l10n/app_locale_controller.h"
#include "modules/network/services/network_interface_service.h"
#include "modules/lan_share/services/method_channel_lan_share_native_source_reader.h"
#include "modules/peer_transfer/services/default_destination_repository.h"
#include "modules/peer_transfer/services/folder_archive_repository.h"
#include "modules/peer_transfer/services/folder_zip64_builder.h"
#include "modules/peer_transfer/services/method_channel_native_file_picker.h"
#include "modules/peer_transfer/services/method_channel_native_transfer_platform.h"
#include "modules/peer_transfer/services/method_channel_shared_file_inbox.h"
#include "modules/peer_transfer/services/presence/peer_trust_store.h"
#include "modules/peer_transfer/services/shared_file_coordinator.h"

namespace wendro::shell {

AppBinding::AppBinding(std::shared_ptr<core::PreferencesStore> preferences, channel::BinaryMessenger *messenger,
                       core::ServiceRegistry &registry)
    : _preferences(std::move(preferences)), _messenger(messenger), _registry(&registry)
{
    if (!_messenger) {
        _ownMessenger = std::make_unique<channel::InProcessMessenger>();
        _messenger = _ownMessenger.get();
    }
}

void AppBinding::dependencies()
{
    if (_ran)
        return;
    _ran = true;

    // 1. The preferences store that start-up loaded.
    _registry->put<core::PreferencesStore>(_preferences);

    // 2. The language controller: the process-wide instance, unless one is registered already.
    if (!_registry->isRegistered<l10n::AppLocaleController>())
        _registry->put<l10n::AppLocaleController>(l10n::AppLocaleController::instance());

    // 3. The network interface service; registering it subscribes to interface changes and
    // starts the first reading.
    _networkInterfaceService = _registry->put<network::NetworkInterfaceService>(
        std::make_shared<network::NetworkInterfaceService>(_preferences));

    using namespace peer_transfer;
    // The platform client is made first so that the picker can give back the token of a
    // description it refuses; it is still registered in its own row.
    auto platform = std::make_shared<MethodChannelNativeTransferPlatform>(*_messenger);

    // 4. The file-picker client.
    _registry->put<NativeFilePicker>(std::make_shared<MethodChannelNativeFilePicker>(*_messenger, platform.get()));
    // 5. The platform client.
    _registry->put<NativeTransferPlatform>(platform);

    // 7. The folder ZIP64 builder.
    auto builder = _registry->put<FolderZip64Builder>(std::make_shared<FolderZip64Builder>(
        platform, std::make_shared<lan_share::MethodChannelLanShareNativeSourceReader>(*_messenger)));
    // 8. The folder archive repository.
    _registry->put<FolderArchiveRepository>(std::make_shared<FolderArchiveRepository>(builder, platform, platform));

    // 13. The shared-file inbox, a second client of the picker channel.
    auto inbox = _registry->put<SharedFileInbox>(std::make_shared<MethodChannelSharedFileInbox>(*_messenger, platform.get()));
    // 14. The shared-file coordinator; its start does nothing on this host. Replaced sources go
    // back to the host as releaseSource operations.
    auto releaseSource = [platform](TransferFile file) -> QCoro::Task<void> {
        PlatformOperationDto release =
            PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, file.sourceToken);
        const PlatformOperationResultDto result = co_await platform->dispatch(std::move(release));
        if (result.errorCode)
            throw core::PlatformException(stableErrorCodeText(*result.errorCode), result.message.value_or(QString()),
                                          channel::ChannelMap{{QStringLiteral("retryable"), result.retryable},
                                                              {QStringLiteral("tokenConsumed"), true}});
    };
    auto sharedFiles = std::make_shared<SharedFileCoordinator>(inbox, releaseSource);
    sharedFiles->start();
    _sharedFileCoordinator = _registry->put<SharedFileCoordinator>(sharedFiles);

    // 15. The peer trust store.
    _registry->put<PeerTrustStore>(std::make_shared<PeerTrustStore>(_preferences));

    // 20. The default destination repository. Until the presence lifecycle joins, the folder
    // panel runs through a pass-through guard.
    _registry->put<DefaultDestinationRepository>(std::make_shared<DefaultDestinationRepository>(
        platform, std::make_shared<PassThroughForegroundOperationGuard>()));

    buildShutdownSequence();
}

void AppBinding::buildShutdownSequence()
{
    // Steps are added here, in their order, as the services they dispose join the root.
    _shutdown.add(QStringLiteral("SharedFileCoordinator.dispose"), [this]() -> QCoro::Task<void> {
        if (!_sharedFileCoordinator)
            throw core::StateError(QStringLiteral("SharedFileCoordinator not initialised"));
        co_await _sharedFileCoordinator->dispose();
    });
}

QCoro::Task<std::optional<network::LanNetworkInterface>> AppBinding::preferredInterfaceProvider()
{
    std::shared_ptr<network::NetworkInterfaceService> service = _networkInterfaceService;
    if (!service)
        co_return std::nullopt;
    co_await service->refresh();
    std::optional<network::LanNetworkInterface> chosen = service->effectiveInterface();
    co_return chosen;
}

QCoro::Task<void> AppBinding::disposeAllServices()
{
    co_await _shutdown.run();
}

} // namespace wendro::shell
