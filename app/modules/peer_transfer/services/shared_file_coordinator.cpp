#include "shared_file_coordinator.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/transfer/transfer_services_log.h"

namespace wendro::peer_transfer {

SharedFileCoordinator::SharedFileCoordinator(std::shared_ptr<SharedFileInbox> inbox, ReleaseSource releaseSource,
                                             bool hostSharesFiles, QObject *parent)
    : QObject(parent), _inbox(std::move(inbox)), _releaseSource(std::move(releaseSource)), _hostSharesFiles(hostSharesFiles)
{
}

void SharedFileCoordinator::start()
{
    // A host without a share function never queues a file: stay idle.
    if (!_hostSharesFiles || _started || _disposed)
        return;
    _started = true;
    core::runDetached(refresh(), QStringLiteral("SharedFileCoordinator.start"));
}

std::optional<TransferFile> SharedFileCoordinator::claimPendingFile()
{
    std::optional<TransferFile> file = std::move(_pending);
    _pending.reset();
    return file;
}

QCoro::Task<void> SharedFileCoordinator::refresh()
{
    if (!_started || _disposed)
        co_return;
    co_await _drains.run([this]() { return drain(); });
}

void SharedFileCoordinator::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state == AppLifecycleState::resumed && _started && !_disposed)
        core::runDetached(refresh(), QStringLiteral("SharedFileCoordinator.resumed"));
}

QCoro::Task<void> SharedFileCoordinator::drain()
{
    while (!_disposed) {
        std::optional<TransferFile> file;
        try {
            file = co_await _inbox->takeSharedFile();
        } catch (const core::MissingPluginException &) {
            co_return;
        } catch (const core::PlatformException &e) {
            qCWarning(lcTransferServices).noquote().nospace()
                << "[SharedFile] 读取系统分享文件失败：" << e.code() << " " << e.message();
            co_return;
        } catch (const core::FormatException &e) {
            qCWarning(lcTransferServices).noquote().nospace() << "[SharedFile] 系统分享文件元数据无效：" << e.message();
            continue;
        }
        if (!file)
            break;
        std::optional<TransferFile> previous = std::move(_pending);
        _pending = *file;
        Q_EMIT changes();
        if (previous && previous->sourceToken != file->sourceToken) {
            try {
                co_await _releaseSource(*previous);
            } catch (const core::PlatformException &e) {
                qCWarning(lcTransferServices).noquote().nospace()
                    << "[SharedFile] 释放被替换的分享文件失败：" << e.code();
            }
        }
    }
    if (_pending)
        scheduleNavigation();
}

void SharedFileCoordinator::scheduleNavigation()
{
    // The coordinator is given no navigator, so the navigation to the device-transfer page ends
    // at once as it does when none is ready.
    if (_disposed)
        return;
    qCInfo(lcTransferServices).noquote() << "[SharedFile] 导航器尚未就绪，暂缓打开文件传输页";
}

QCoro::Task<void> SharedFileCoordinator::dispose()
{
    if (_disposed)
        co_return;
    _disposed = true;
    std::optional<TransferFile> pending = claimPendingFile();
    if (pending && _releaseSource) {
        try {
            co_await _releaseSource(*pending);
        } catch (const core::PlatformException &) {
        }
    }
    _inbox->dispose();
}

} // namespace wendro::peer_transfer
