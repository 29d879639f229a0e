#pragma once

#include "channel/method_channel.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "infrastructure/transfer/native_transfer_platform.h"

namespace wendro::peer_transfer {

// The pickers over the channel "wend.transfer/file_picker". Keeps nothing between calls.
class MethodChannelNativeFilePicker : public NativeFilePicker {
public:
    static constexpr const char *kChannelName = "wend.transfer/file_picker";

    // `platform` gives back the source token of a description that is refused; it may be null.
    MethodChannelNativeFilePicker(channel::BinaryMessenger &messenger, NativeTransferPlatform *platform);

    QCoro::Task<std::optional<TransferFile>> pickSingleFile() override;
    QCoro::Task<std::optional<TransferFile>> pickMediaFile() override;
    QCoro::Task<std::optional<TransferFile>> pickFolder(std::int64_t maxBytes) override;

private:
    QCoro::Task<std::optional<TransferFile>> pickFile(QString method);

    channel::MethodChannel _channel;
    NativeTransferPlatform *_platform;
};

} // namespace wendro::peer_transfer
