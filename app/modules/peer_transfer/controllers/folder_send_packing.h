#pragma once

// The steps a large folder takes before it is offered: packing it into one ZIP64 archive, with
// the build's throttled progress and its cancel, releasing the picked folder once its archive is
// the selection, and then waiting for the chosen device, found again by its id, until it is
// ready or the wait runs out. The device-transfer controller owns it and calls it from its send;
// the preparation state shown is the content choice's, and the send's own state (its phase, its
// stage and its progress) moves through FolderSendPackingHost. Everything runs on the UI thread.
#include "core/task_scope.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"
#include "infrastructure/zip64/folder_archive_repository.h"
#include "modules/peer_transfer/controllers/peer_transfer_clock.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace wendro::peer_transfer {

class DevicePresence;
class SendContentChoice;

// What packing and the wait for the device ask of the send they serve.
class FolderSendPackingHost {
public:
    virtual ~FolderSendPackingHost() = default;

    // The send that holds this ticket is still the current one, and the page is open.
    virtual bool isCurrentSend(quint64 ticket) const = 0;
    // Packing starts: the send is preparing its content.
    virtual void packingStarted() = 0;
    // The archive, already selected, is what the send offers: its progress starts.
    virtual void archiveSelected(const TransferFile &archive) = 0;
};

class FolderSendPacking {
public:
    // Reports of the archive's progress closer together than this are not shown, except the last.
    static constexpr qint64 kProgressThrottleMicros = 100'000;
    // How long a packed folder waits for its device to be ready again, and how often it looks.
    static constexpr qint64 kReconnectWaitMicros = 30'000'000;
    static constexpr int kReconnectPollMs = 250;

    // The archiver may be null: packing then fails as archive_failed.
    struct Dependencies {
        std::shared_ptr<FolderArchiver> folderArchiveRepository;
        std::shared_ptr<TransferSessionRepository> sessionRepository;
        std::shared_ptr<PeerPresenceRepository> presenceRepository;
        std::shared_ptr<PeerTransferClock> clock;
    };

    FolderSendPacking(Dependencies dependencies, SendContentChoice &content, const DevicePresence &presence,
                      FolderSendPackingHost &host);

    // Packs `folder` for the send holding `ticket` and selects the archive; the folder's own
    // source is released on a later turn. Fails with FolderZip64Cancelled once the ticket is
    // no longer current or this object is gone (an archive finished after that is released).
    QCoro::Task<TransferFile> pack(TransferFile folder, quint64 ticket);
    // The device with `peer`'s id as it is listed now, once it is ready. Content that was not
    // packed does not wait: a device that is not ready fails at once as peer_unavailable
    // (retryable). A packed one is looked for while browsing, up to kReconnectWaitMicros; the
    // wait fails with FolderZip64Cancelled once the ticket is no longer current or this object
    // is gone.
    QCoro::Task<NearbyPeer> awaitReadyDevice(NearbyPeer peer, quint64 ticket, bool packed);

    // Cancel was pressed while packing or waiting: shown until the send has stopped.
    void showCancelling();
    // The send stopped after a cancel: no preparation progress, the cancel shown.
    void showCancelled();

    // Ends the tokens of this object's coroutines and completes once every task it started has
    // ended.
    QCoro::Task<void> closeTasks() { return _scope.close(); }

private:
    std::optional<NearbyPeer> readyDevice(const QString &deviceId) const;
    // Each takes the repository by value: the release may outlast this object.
    static QCoro::Task<void> releaseFolder(std::shared_ptr<TransferSessionRepository> sessions, TransferFile folder);
    static QCoro::Task<void> releaseArchive(std::shared_ptr<TransferSessionRepository> sessions, TransferFile archive);

    Dependencies _deps;
    SendContentChoice &_content;
    const DevicePresence &_presence;
    FolderSendPackingHost &_host;
    core::TaskScope _scope;
};

} // namespace wendro::peer_transfer
