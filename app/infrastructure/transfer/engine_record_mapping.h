#pragma once

// Turning the engine's records into the application's and back.
#include "core/errors.h"
#include "engine/bridge_types.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QDateTime>

namespace wendro::peer_transfer {

// An engine time in milliseconds since the epoch as a UTC time; a RangeError when it lies
// outside the representable range (±8.64e15 ms, a hundred million days).
QDateTime engineTimeToUtc(std::int64_t milliseconds);

// The engine's texts of an offer that the receiver declined, or left unanswered until it expired.
extern const QString kOfferDeclinedText;
extern const QString kOfferExpiredText;

// The failure code of an engine code and its text: "peer_cancelled" for a cancel that the
// peer made, "offer_declined" and "offer_expired" for an offer the receiver declined or left
// unanswered, "peer_out_of_order" for a protocol_mismatch of messages the other device sent out
// of order, otherwise the code's snake-case text.
QString failureCodeOf(StableErrorCode code, const std::optional<QString> &text);

// The receiving side names two refusals of its save location by the start of their text: a name
// its file system cannot hold ("receive_name_unsupported: …") and a location it cannot write
// ("receive_destination_unavailable: …"). The mark `text` begins with, with its ": ", or an
// empty string.
QLatin1StringView receiveRefusalMarkOf(const std::optional<QString> &text);

// An engine error as the application's platform error: the failure code, the error table's
// message, and the details "retryable" and "tokenConsumed".
core::PlatformException platformErrorOf(const engine::TransferApiError &error);

NearbyPeer nearbyPeerOf(const engine::NearbyPeerDto &dto);
engine::NearbyPeerDto nearbyPeerDtoOf(const NearbyPeer &peer);
IncomingTransferOffer incomingOfferOf(const engine::IncomingTransferOfferDto &dto);
IncomingQuickText incomingQuickTextOf(const engine::IncomingQuickTextDto &dto);
TransferCapability transferCapabilityOf(const engine::TransferCapabilityDto &dto);
engine::TransferFolderDto transferFolderDtoOf(const TransferFile &folder);
engine::CommitProfileDto commitProfileDtoOf(TransferCommitProfile profile);
TransferSnapshot transferSnapshotOf(const engine::TransferSnapshotDto &dto);
// The one snapshot a watch delivers when the engine failed it.
TransferSnapshot failedSnapshotOf(const engine::TransferApiError &error);

} // namespace wendro::peer_transfer
