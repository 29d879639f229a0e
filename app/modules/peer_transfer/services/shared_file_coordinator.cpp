#include "shared_file_coordinator.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/transfer/transfer_services_log.h"

namespace wendro::peer_transfer {

namespace {

const QString kPeerTransferRoute = QStringLiteral("/peer-transfer");

} // namespace

SharedFileCoordinator::SharedFileCoordinator(std::shared_ptr<SharedFileInbox> inbox, ReleaseSource releaseSource,
                                             std::shared_ptr<SharedFilePageOpener> opener, bool hostSharesFiles,
                                             QObject *parent)
    : QObject(parent), _inbox(std::move(inbox)), _releaseSource(std::move(releaseSource)), _opener(std::move(opener)),
      _hostSharesFiles(hostSharesFiles)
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
    if (_disposed || _navigationScheduled)
        return;
    _navigationScheduled = true;
    core::runDetached(navigate(), QStringLiteral("SharedFileCoordinator.navigate"));
}

QCoro::Task<void> SharedFileCoordinator::navigate()
{
    struct ClearMark {
        bool &mark;
        ~ClearMark() { mark = false; }
    } clear{_navigationScheduled};
    try {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (_opener)
                co_await _opener->nextFrame();
            if (_disposed || !_pending)
                co_return;
            if (!_opener)
                continue;
            if (_opener->currentRoute() == kPeerTransferRoute)
                co_return;
            if (_opener->isNavigatorReady()) {
                _opener->openRoute(kPeerTransferRoute);
                co_return;
            }
        }
        qCInfo(lcTransferServices).noquote() << "[SharedFile] 导航器尚未就绪，暂缓打开文件传输页";
    } catch (const std::exception &e) {
        qCWarning(lcTransferServices).noquote().nospace() << "[SharedFile] 打开文件传输页失败：" << e.what();
    }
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
