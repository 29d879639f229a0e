#pragma once

// The host's transfer platform as the transfer services see it: every file-system and system
// service the application asks of the host.
#include "modules/peer_transfer/domain/platform_operation.h"
#include "modules/peer_transfer/domain/transfer_records.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::peer_transfer {

class NativeTransferPlatform {
public:
    virtual ~NativeTransferPlatform() = default;

    // Runs one platform operation on the host. A host failure is a result with errorCode set;
    // the task fails only when the operation could not be carried out at all.
    virtual QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) = 0;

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
