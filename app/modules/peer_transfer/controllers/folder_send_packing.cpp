#include "folder_send_packing.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/transfer/transfer_services_log.h"
#include "l10n/app_l10n.h"
#include "modules/peer_transfer/controllers/device_presence.h"
#include "modules/peer_transfer/controllers/send_content_choice.h"

#include <algorithm>

namespace wendro::peer_transfer {

FolderSendPacking::FolderSendPacking(Dependencies dependencies, SendContentChoice &content, const DevicePresence &presence,
                                     FolderSendPackingHost &host)
    : _deps(std::move(dependencies)), _content(content), _presence(presence), _host(host)
{
}

void FolderSendPacking::showCancelling()
{
    _content.setPreparationMessage(l10n::appL10n().peerTransferZip64Canceling());
}

void FolderSendPacking::showCancelled()
{
    _content.setPreparationProgress(std::nullopt);
    _content.setPreparationMessage(l10n::appL10n().peerTransferZip64Canceled());
}

QCoro::Task<TransferFile> FolderSendPacking::pack(TransferFile folder, quint64 ticket)
{
    if (!_deps.folderArchiveRepository)
        throw core::PlatformException(QStringLiteral("archive_failed"), l10n::appL10n().peerTransferZip64Unavailable());
    _host.packingStarted();
    _content.setPreparationProgress(0.0);
    _content.setPreparationMessage(l10n::appL10n().peerTransferZip64CreatingForTransfer());
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<TransferSessionRepository> sessions = _deps.sessionRepository;
    const qint64 startedAt = _deps.clock->nowMicros();
    auto lastShown = std::make_shared<qint64>(startedAt - 1'000'000);
    qCInfo(lcTransferServices).noquote() << QStringLiteral("[FolderZip64:App] packing name=%1 files=%2 bytes=%3")
                                            .arg(folder.displayName)
                                            .arg(folder.fileCount())
                                            .arg(folder.sizeBytes);

    // Plain callbacks, called only while the archive is built (which may outlast this object).
    auto isCancelled = [this, alive, ticket] { return !alive || !_host.isCurrentSend(ticket); };
    auto onProgress = [this, alive, ticket, lastShown](double value, const QString &text) {
        if (!alive || !_host.isCurrentSend(ticket))
            return;
        const qint64 now = _deps.clock->nowMicros();
        if (value < 0.999 && now - *lastShown < kProgressThrottleMicros)
            return;
        *lastShown = now;
        _content.setPreparationProgress(std::clamp(value, 0.0, 1.0));
        _content.setPreparationMessage(text);
    };
    TransferFile archive = co_await _deps.folderArchiveRepository->createArchive(folder, isCancelled, onProgress);

    // Nobody sends an archive finished for a send that is over, or after this object is gone.
    if (!alive || !_host.isCurrentSend(ticket)) {
        QCoro::Task<void> releasing = releaseArchive(sessions, archive);
        co_await std::move(releasing);
        throw FolderZip64Cancelled();
    }
    _content.setSelectedSource(archive);
    _host.archiveSelected(archive);
    _content.setPreparationProgress(std::nullopt);
    _content.setPreparationMessage(l10n::appL10n().peerTransferZip64Ready());
    qCInfo(lcTransferServices).noquote() << QStringLiteral("[FolderZip64:App] packed name=%1 bytes=%2 elapsedMs=%3")
                                            .arg(archive.displayName)
                                            .arg(archive.sizeBytes)
                                            .arg((_deps.clock->nowMicros() - startedAt) / 1000);
    _scope.spawn(releaseFolder(sessions, folder), QStringLiteral("FolderSendPacking.releaseFolder"));
    co_return archive;
}

QCoro::Task<void> FolderSendPacking::releaseFolder(std::shared_ptr<TransferSessionRepository> sessions, TransferFile folder)
{
    qCInfo(lcTransferServices).noquote()
        << QStringLiteral("[FolderZip64:App] releasing the picked folder name=%1").arg(folder.displayName);
    try {
        co_await sessions->releaseSource(folder);
        qCInfo(lcTransferServices).noquote() << QStringLiteral("[FolderZip64:App] picked folder released");
    } catch (const core::PlatformException &error) {
        qCWarning(lcTransferServices).noquote()
            << QStringLiteral("[FolderZip64:App] folder release failed code=%1 message=%2").arg(error.code(), error.message());
    }
}

QCoro::Task<void> FolderSendPacking::releaseArchive(std::shared_ptr<TransferSessionRepository> sessions, TransferFile archive)
{
    try {
        co_await sessions->releaseSource(archive);
    } catch (const core::PlatformException &error) {
        qCWarning(lcTransferServices).noquote()
            << QStringLiteral("[FolderZip64:App] archive release failed code=%1 message=%2").arg(error.code(), error.message());
    }
}

std::optional<NearbyPeer> FolderSendPacking::readyDevice(const QString &deviceId) const
{
    for (const NearbyPeer &peer : _presence.peers()) {
        if (peer.deviceId == deviceId && peer.availability == PeerAvailability::ready)
            return peer;
    }
    return std::nullopt;
}

QCoro::Task<NearbyPeer> FolderSendPacking::awaitReadyDevice(NearbyPeer peer, quint64 ticket, bool packed)
{
    if (std::optional<NearbyPeer> ready = readyDevice(peer.deviceId))
        co_return *ready;
    if (!packed) {
        throw core::PlatformException(QStringLiteral("peer_unavailable"), l10n::appL10n().peerTransferPeerOfflineOrBusy(),
                                      channel::ChannelMap{{QStringLiteral("retryable"), channel::ChannelValue(true)}});
    }
    _content.setPreparationProgress(1.0);
    _content.setPreparationMessage(l10n::appL10n().peerTransferZip64WaitingForPeer(peer.displayName));
    qCInfo(lcTransferServices).noquote() << QStringLiteral("[FolderZip64:App] waiting for device=%1").arg(peer.displayName);
    const core::TaskScope::Token alive = _scope.token();
    const std::shared_ptr<PeerTransferClock> clock = _deps.clock;
    try {
        co_await _deps.presenceRepository->startBrowsing();
    } catch (const core::PlatformException &error) {
        qCWarning(lcTransferServices).noquote()
            << QStringLiteral("[FolderZip64:App] browsing failed code=%1 message=%2").arg(error.code(), error.message());
    }
    const qint64 startedAt = clock->nowMicros();
    while (clock->nowMicros() - startedAt < kReconnectWaitMicros) {
        if (!alive || !_host.isCurrentSend(ticket))
            throw FolderZip64Cancelled();
        if (std::optional<NearbyPeer> ready = readyDevice(peer.deviceId)) {
            qCInfo(lcTransferServices).noquote()
                << QStringLiteral("[FolderZip64:App] device back waitedMs=%1").arg((clock->nowMicros() - startedAt) / 1000);
            co_return *ready;
        }
        co_await clock->pause(std::chrono::milliseconds(kReconnectPollMs));
    }
    if (!alive)
        throw FolderZip64Cancelled();
    throw core::PlatformException(QStringLiteral("peer_unavailable"), l10n::appL10n().peerTransferZip64PeerNotFound(),
                                  channel::ChannelMap{{QStringLiteral("retryable"), channel::ChannelValue(true)}});
}

} // namespace wendro::peer_transfer
