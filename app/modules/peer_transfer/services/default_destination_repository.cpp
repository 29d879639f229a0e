#include "default_destination_repository.h"

#include "core/errors.h"

namespace wendro::peer_transfer {

namespace {

bool isFileAccessLost(const core::PlatformException &e) { return e.code() == QStringLiteral("file_access_lost"); }

} // namespace

DefaultDestinationRepository::DefaultDestinationRepository(std::shared_ptr<NativeTransferPlatform> platform,
                                                           std::shared_ptr<ForegroundOperationGuard> lifecycle)
    : _platform(std::move(platform)), _lifecycle(std::move(lifecycle))
{
}

QCoro::Task<std::optional<ReceiveDestination>> DefaultDestinationRepository::loadCurrent()
{
    bool lost = false;
    try {
        co_return co_await _platform->loadDefaultDestination();
    } catch (const core::PlatformException &e) {
        if (!isFileAccessLost(e))
            throw;
        lost = true;
    }
    if (lost)
        co_await _platform->clearDefaultDestination();
    co_return std::nullopt;
}

QCoro::Task<std::optional<ReceiveDestination>> DefaultDestinationRepository::pickDestinationDirectory()
{
    std::optional<ReceiveDestination> picked;
    NativeTransferPlatform *platform = _platform.get();
    // Built before the co_await: a lambda temporary inside it is destroyed twice by g++ 12.
    std::function<QCoro::Task<void>()> pick = [platform, &picked]() -> QCoro::Task<void> {
        picked = co_await platform->pickDestinationDirectory();
    };
    std::shared_ptr<ForegroundOperationGuard> lifecycle = _lifecycle;
    co_await lifecycle->keepPresenceWhile(std::move(pick));
    std::optional<ReceiveDestination> result = picked;
    co_return result;
}

QCoro::Task<std::optional<ReceiveDestination>> DefaultDestinationRepository::resolveForAcceptance()
{
    std::optional<ReceiveDestination> current = co_await loadCurrent();
    if (current)
        co_return current;
    co_return co_await pickDestinationDirectory();
}

QCoro::Task<void> DefaultDestinationRepository::releaseRuntime(ReceiveDestination destination)
{
    PlatformOperationDto release =
        PlatformOperationDto::withToken(PlatformOperationKindDto::releaseDestination, destination.destinationToken);
    const PlatformOperationResultDto result = co_await _platform->dispatch(std::move(release));
    if (result.errorCode)
        throw core::PlatformException(stableErrorCodeText(*result.errorCode), result.message.value_or(QString()),
                                      channel::ChannelMap{{QStringLiteral("retryable"), result.retryable}});
}

} // namespace wendro::peer_transfer
