#pragma once

// Readers of the host's file and folder descriptions. Every violation is a FormatException with
// a fixed message; nothing is trimmed or reordered.
#include "channel/channel_value.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>

namespace wendro::peer_transfer {

// Folder descriptions with more files than this are parsed on a worker thread.
inline constexpr qsizetype kFolderParseOnWorkerAbove = 511;

TransferFile transferFileFromNativeMetadata(const channel::ChannelValue &metadata);
TransferFile transferFolderFromNativeMetadata(const channel::ChannelValue &metadata);
// The same as transferFolderFromNativeMetadata; above 511 files the parse runs on a worker.
QCoro::Task<TransferFile> transferFolderFromNativeMetadataAsync(channel::ChannelValue metadata);

} // namespace wendro::peer_transfer
