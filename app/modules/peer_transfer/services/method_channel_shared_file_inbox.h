#pragma once

#include "channel/method_channel.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "modules/peer_transfer/services/shared_file_inbox.h"

namespace wendro::peer_transfer {

// The inbox over the picker channel "wend.transfer/file_picker", method "takeSharedFile". The
// desktop host has no share function and does not implement the method.
class MethodChannelSharedFileInbox : public SharedFileInbox {
public:
    // `platform` gives back the token of a refused description; it may be null.
    MethodChannelSharedFileInbox(channel::BinaryMessenger &messenger, NativeTransferPlatform *platform);

    QCoro::Task<std::optional<TransferFile>> takeSharedFile() override;
    // Only the first call acts. The application registers no handler of host calls on the
    // picker channel, and in one process that name also carries the host's own handler, so
    // nothing is removed from the messenger.
    void dispose() override;
    bool isDisposed() const { return _disposed; }

private:
    channel::MethodChannel _channel;
    NativeTransferPlatform *_platform;
    bool _disposed = false;
};

} // namespace wendro::peer_transfer
