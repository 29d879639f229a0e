#pragma once

// The host's transfer platform as the transfer services see it: every file-system and system
// service the application asks of the host.
#include "infrastructure/transfer_records/platform_operation.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <QList>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace wendro::peer_transfer {

// What the host saw of a folder file when it checked it for openFolderFiles: which file it is,
// and the stamps that change with its content.
struct CheckedFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    // The folder the host found the file in (device, inode), when it says.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> folder;

    bool operator==(const CheckedFileStamp &) const = default;
};

// One folder file opened by openFolderFiles: the host's answer as openSource gives it, with the
// stamp of the file it checked when the host reports one; or the failure of the call itself.
struct OpenedFolderFile {
    PlatformOperationResultDto result;
    std::optional<CheckedFileStamp> checked;
    std::exception_ptr failure;
};

class NativeTransferPlatform {
public:
    virtual ~NativeTransferPlatform() = default;

    // Runs one platform operation on the host. A host failure is a result with errorCode set;
    // the task fails only when the operation could not be carried out at all.
    virtual QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) = 0;

    // openSource for several files of one folder source, in their order: one entry per path up
    // to and including the first that failed (an answer with an error code, or a failed call).
    // This one sends openSource for each path in turn; a host that checks many files in one call
    // answers them together.
    virtual QCoro::Task<QList<OpenedFolderFile>> openFolderFiles(QString token, QStringList relativePaths)
    {
        QList<OpenedFolderFile> opened;
        opened.reserve(relativePaths.size());
        for (const QString &relativePath : relativePaths) {
            PlatformOperationDto open = PlatformOperationDto::withToken(PlatformOperationKindDto::openSource, token);
            open.relativePath = relativePath;
            OpenedFolderFile file;
            try {
                QCoro::Task<PlatformOperationResultDto> dispatching = dispatch(std::move(open));
                file.result = co_await std::move(dispatching);
            } catch (...) {
                file.failure = std::current_exception();
            }
            const bool failed = file.failure || file.result.errorCode;
            opened.append(std::move(file));
            if (failed)
                break;
        }
        co_return opened;
    }

    virtual QCoro::Task<void> startPresencePlatform() = 0;
    virtual QCoro::Task<void> stopPresencePlatform() = 0;
    virtual QCoro::Task<void> setKeepScreenAwake(bool enabled) = 0;
    virtual QCoro::Task<void> requestIncomingTransferAttention() = 0;
    virtual QCoro::Task<void> cancelIncomingTransferAttention() = 0;

    // Nothing when the host keeps no default folder.
    virtual QCoro::Task<std::optional<ReceiveDestination>> loadDefaultDestination() = 0;
    // Nothing when the user cancels; a picked folder becomes the host's new default.
    virtual QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory() = 0;
    virtual QCoro::Task<void> clearDefaultDestination() = 0;

    // Hands a file the application wrote (below the host's cache folder) to the host, which owns
    // it from then on and deletes it when the answered source token is released.
    virtual QCoro::Task<TransferFile> registerTemporarySource(QString displayName, std::int64_t sizeBytes,
                                                              QString mediaType, QString path) = 0;

    virtual QCoro::Task<void> retainSourceForResume(TransferFile file, QString transferId) = 0;
    // The source kept for a resumable transfer, marked for resume.
    virtual QCoro::Task<TransferFile> restoreSourceForResume(QString transferId) = 0;
    // With deletePartial the host also removes the partial data a receive of the transfer left.
    virtual QCoro::Task<void> discardResumableTransfer(QString transferId, bool deletePartial) = 0;
    // The host removes the partial data of every receive whose transfer id is not listed, from
    // the default receive folder and from every folder it recorded a receive in.
    virtual QCoro::Task<void> discardStalePartialReceives(QStringList keepTransferIds) = 0;
    // Mobile hosts only; the desktop host answers that it does not implement it.
    virtual QCoro::Task<void> finalizeReceivedMedia(QString fileName, QString mediaType, bool saveToGallery,
                                                    QString transferId) = 0;
};

} // namespace wendro::peer_transfer
