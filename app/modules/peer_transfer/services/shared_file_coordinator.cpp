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

SharedFileCoordinator::~SharedFileCoordinator()
{
    // Gone without dispose: the pending file goes back to the host as dispose gives it back.
    if (_pending && _releaseSource)
        _scope.spawn(
            [](ReleaseSource release, TransferFile file) -> QCoro::Task<void> {
                try {
                    co_await release(std::move(file));
                } catch (const core::PlatformException &) {
                }
            }(_releaseSource, *std::exchange(_pending, std::nullopt)),
            QStringLiteral("SharedFileCoordinator.release"));
    _scope.end();
}

void SharedFileCoordinator::start()
{
    // A host without a share function never queues a file: stay idle.
    if (!_hostSharesFiles || _started || _disposed)
        return;
    _started = true;
    _scope.spawn(refresh(), QStringLiteral("SharedFileCoordinator.start"));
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
    // The drain starts once the one before it ended: the coordinator may be gone by then.
    // Made outside the awaited expression: this compiler may destroy its temporaries twice.
    QCoro::Task<void> drained = _drains.run([this, alive = _scope.token()]() -> QCoro::Task<void> {
        if (!alive)
            co_return;
        co_await drain();
    });
    co_await std::move(drained);
}

void SharedFileCoordinator::didChangeAppLifecycleState(AppLifecycleState state)
{
    if (state == AppLifecycleState::resumed && _started && !_disposed)
        _scope.spawn(refresh(), QStringLiteral("SharedFileCoordinator.resumed"));
}

QCoro::Task<void> SharedFileCoordinator::drain()
{
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<SharedFileInbox> inbox = _inbox;
    const ReleaseSource release = _releaseSource;
    while (alive && !_disposed) {
        std::optional<TransferFile> file;
        try {
            file = co_await inbox->takeSharedFile();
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
        if (!alive || _disposed) {
            // Nobody claims it any more: it goes back to the host as the disposed pending one did.
            if (release) {
                try {
                    co_await release(*file);
                } catch (const core::PlatformException &e) {
                    qCWarning(lcTransferServices).noquote().nospace() << "[SharedFile] 释放分享文件失败：" << e.code();
                }
            }
            co_return;
        }
        std::optional<TransferFile> previous = std::move(_pending);
        _pending = *file;
        Q_EMIT changes();
        if (previous && previous->sourceToken != file->sourceToken) {
            try {
                co_await release(*previous);
            } catch (const core::PlatformException &e) {
                qCWarning(lcTransferServices).noquote().nospace()
                    << "[SharedFile] 释放被替换的分享文件失败：" << e.code();
            }
        }
    }
    if (!alive)
        co_return;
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
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<SharedFileInbox> inbox = _inbox;
    const ReleaseSource release = _releaseSource;
    std::optional<TransferFile> pending = claimPendingFile();
    if (pending && release) {
        try {
            co_await release(*pending);
        } catch (const core::PlatformException &) {
        }
    }
    inbox->dispose();
    if (!alive)
        co_return;
    // A drain still running gives back what it takes from now on.
    co_await _scope.close();
}

} // namespace wendro::peer_transfer
