#pragma once

#include "channel/method_channel.h"
#include "infrastructure/transfer/native_transfer_platform.h"

namespace wendro::peer_transfer {

// The platform client over the channel "wend.transfer/platform". Keeps nothing between calls.
class MethodChannelNativeTransferPlatform : public NativeTransferPlatform {
public:
    static constexpr const char *kChannelName = "wend.transfer/platform";

    explicit MethodChannelNativeTransferPlatform(channel::BinaryMessenger &messenger);

    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) override;
    // One "openFolderFiles" call for all the paths; a host without that method gets openSource
    // for each path in turn.
    QCoro::Task<QList<OpenedFolderFile>> openFolderFiles(QString token, QStringList relativePaths) override;
    // The answer of openFolderFiles read into its entries.
    static QList<OpenedFolderFile> readOpenedFolderFiles(const channel::ChannelValue &answer);
    QCoro::Task<void> startPresencePlatform() override;
    QCoro::Task<void> stopPresencePlatform() override;
    QCoro::Task<void> setKeepScreenAwake(bool enabled) override;
    QCoro::Task<void> requestIncomingTransferAttention() override;
    QCoro::Task<void> cancelIncomingTransferAttention() override;
    QCoro::Task<std::optional<ReceiveDestination>> loadDefaultDestination() override;
    QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory() override;
    QCoro::Task<void> clearDefaultDestination() override;
    QCoro::Task<TransferFile> registerTemporarySource(QString displayName, std::int64_t sizeBytes, QString mediaType,
                                                      QString path) override;
    QCoro::Task<void> retainSourceForResume(TransferFile file, QString transferId) override;
    QCoro::Task<TransferFile> restoreSourceForResume(QString transferId) override;
    QCoro::Task<void> discardResumableTransfer(QString transferId, bool deletePartial) override;
    QCoro::Task<void> discardStalePartialReceives(QStringList keepTransferIds) override;
    QCoro::Task<void> finalizeReceivedMedia(QString fileName, QString mediaType, bool saveToGallery,
                                            QString transferId) override;

    // The argument map of performOperation: all 16 keys, in their order.
    static channel::ChannelMap operationArguments(const PlatformOperationDto &operation);
    // The answer of performOperation read into a result; a host failure stays in the result.
    static PlatformOperationResultDto readOperationResult(const channel::ChannelValue &answer);
    // Raises the host failure an answer map carries, if any.
    static void throwPlatformError(const channel::ChannelValue &answer);
    static ReceiveDestination readDestination(const channel::ChannelValue &answer);

    // Best effort: gives a source token back to the host after its description was refused, so
    // that the host does not keep it until shutdown. Failures are logged and dropped.
    static QCoro::Task<void> releaseRefusedSource(NativeTransferPlatform *platform, channel::ChannelValue answer);
    // Reads a host source description; one that is refused has its token released first.
    static QCoro::Task<TransferFile> readSourceDescription(NativeTransferPlatform *platform, channel::ChannelValue answer);

private:
    QCoro::Task<void> invokeVoid(QString method, channel::ChannelValue arguments = {});
    QCoro::Task<std::optional<ReceiveDestination>> invokeDestination(QString method);

    channel::MethodChannel _channel;
};

} // namespace wendro::peer_transfer
