#include "method_channel_shared_file_inbox.h"

#include "core/channel_call.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/transfer/native_source_metadata.h"

namespace wendro::peer_transfer {

using channel::ChannelValue;

MethodChannelSharedFileInbox::MethodChannelSharedFileInbox(channel::BinaryMessenger &messenger,
                                                           NativeTransferPlatform *platform)
    : _channel(QString::fromLatin1(MethodChannelNativeFilePicker::kChannelName), messenger), _platform(platform)
{
}

QCoro::Task<std::optional<TransferFile>> MethodChannelSharedFileInbox::takeSharedFile()
{
    const QString method = QStringLiteral("takeSharedFile");
    const ChannelValue answer = co_await core::invokeChannelMethod(_channel, method);
    if (answer.isNull())
        co_return std::nullopt;
    co_return co_await MethodChannelNativeTransferPlatform::readSourceDescription(_platform, answer);
}

void MethodChannelSharedFileInbox::dispose()
{
    _disposed = true;
}

} // namespace wendro::peer_transfer
