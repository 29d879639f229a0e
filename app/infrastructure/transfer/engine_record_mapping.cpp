#include "infrastructure/transfer/engine_record_mapping.h"

#include "infrastructure/transfer_records/platform_operation.h"
#include "l10n/transfer_error_messages.h"

namespace wendro::peer_transfer {

namespace {
constexpr std::int64_t kMaxEngineTimeMs = 8'640'000'000'000'000LL;
}

QDateTime engineTimeToUtc(std::int64_t milliseconds)
{
    if (milliseconds > kMaxEngineTimeMs || milliseconds < -kMaxEngineTimeMs)
        throw core::RangeError(QStringLiteral("engine time %1 ms is outside the representable range").arg(milliseconds));
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

const QString kOfferDeclinedText = QStringLiteral("the receiver rejected the transfer offer");
const QString kOfferExpiredText = QStringLiteral("the receiver did not answer the transfer offer in time");

namespace {

constexpr QLatin1StringView kNameUnsupportedMark("receive_name_unsupported: ");
constexpr QLatin1StringView kDestinationUnavailableMark("receive_destination_unavailable: ");
// The other side's end of the connection closed (its program went away), where a lost link
// leaves it silent.
constexpr QLatin1StringView kPeerClosedMark("peer_closed: ");
// A receiver whose receive switch is off refuses offers and Quick Text with not_ready and a text
// that begins so.
constexpr QLatin1StringView kNotAcceptingStart("the receiver does not accept ");
// The engine found a message of a kind it knows where none belongs: the other device broke the
// order of the exchange, which is no matter of versions.
constexpr QLatin1StringView kOutOfOrderMark("peer_out_of_order: ");

} // namespace

QString failureCodeOf(StableErrorCode code, const std::optional<QString> &text)
{
    if (code == StableErrorCode::cancelled && text) {
        if (*text == QStringLiteral("peer_cancelled"))
            return QStringLiteral("peer_cancelled");
        // An offer that never became a transfer: nothing was cancelled or removed.
        if (*text == kOfferDeclinedText)
            return QStringLiteral("offer_declined");
        if (*text == kOfferExpiredText)
            return QStringLiteral("offer_expired");
    }
    if (code == StableErrorCode::networkChanged && text && text->startsWith(kPeerClosedMark))
        return QStringLiteral("peer_closed");
    if (code == StableErrorCode::notReady && text && text->startsWith(kNotAcceptingStart))
        return QStringLiteral("receiver_not_accepting");
    if (code == StableErrorCode::protocolMismatch && text && text->startsWith(kOutOfOrderMark))
        return QStringLiteral("peer_out_of_order");
    const QLatin1StringView mark = receiveRefusalMarkOf(text);
    if (code == StableErrorCode::destinationCommitUnsupported && mark == kNameUnsupportedMark)
        return QStringLiteral("receive_name_unsupported");
    if ((code == StableErrorCode::fileAccessLost || code == StableErrorCode::destinationCommitFailed)
        && mark == kDestinationUnavailableMark)
        return QStringLiteral("receive_destination_unavailable");
    return stableErrorCodeText(code);
}

QLatin1StringView receiveRefusalMarkOf(const std::optional<QString> &text)
{
    if (text) {
        for (const QLatin1StringView mark : {kNameUnsupportedMark, kDestinationUnavailableMark}) {
            if (text->startsWith(mark))
                return mark;
        }
    }
    return {};
}

core::PlatformException platformErrorOf(const engine::TransferApiError &error)
{
    const QString code = failureCodeOf(error.code, error.message);
    channel::ChannelMap details;
    details.insert(QStringLiteral("retryable"), error.retryable);
    details.insert(QStringLiteral("tokenConsumed"), error.tokenConsumed);
    return core::PlatformException(code, l10n::transferErrorMessage(code), std::move(details));
}

NearbyPeer nearbyPeerOf(const engine::NearbyPeerDto &dto)
{
    NearbyPeer peer;
    peer.deviceId = dto.deviceId;
    peer.displayName = dto.displayName;
    peer.publicKey = QByteArray(dto.publicKey.constData(), dto.publicKey.size());
    peer.platform = static_cast<PeerPlatform>(static_cast<int>(dto.platform));
    peer.availability = dto.availability == engine::PeerAvailabilityDto::busy ? PeerAvailability::busy : PeerAvailability::ready;
    peer.trustStatus = PeerTrustStatus::newDevice;
    peer.endpointHost = dto.endpointHost;
    peer.endpointPort = dto.endpointPort;
    peer.revision = QByteArray(dto.revision.constData(), dto.revision.size());
    peer.engineData = QByteArray(dto.engineData.constData(), dto.engineData.size());
    return peer;
}

engine::NearbyPeerDto nearbyPeerDtoOf(const NearbyPeer &peer)
{
    engine::NearbyPeerDto dto;
    dto.deviceId = peer.deviceId;
    dto.displayName = peer.displayName;
    dto.publicKey = peer.publicKey;
    dto.platform = static_cast<engine::PeerPlatformDto>(static_cast<int>(peer.platform));
    dto.availability = peer.availability == PeerAvailability::busy ? engine::PeerAvailabilityDto::busy
                                                                    : engine::PeerAvailabilityDto::ready;
    dto.endpointHost = peer.endpointHost;
    dto.endpointPort = static_cast<std::uint16_t>(peer.endpointPort);
    dto.revision = peer.revision;
    dto.engineData = peer.engineData;
    return dto;
}

IncomingTransferOffer incomingOfferOf(const engine::IncomingTransferOfferDto &dto)
{
    IncomingTransferOffer offer;
    offer.offerId = dto.offerId;
    offer.transferId = dto.transferId;
    offer.resumeRequested = dto.resumeRequested.value_or(false);
    offer.peer = nearbyPeerOf(dto.peer);
    offer.fileName = dto.fileName;
    offer.sizeBytes = dto.sizeBytes;
    offer.mediaType = dto.mediaType;
    offer.isFolder = dto.isFolder;
    offer.fileCount = dto.fileCount;
    offer.directoryCount = dto.directoryCount;
    offer.expiresAt = engineTimeToUtc(dto.expiresAtMs);
    return offer;
}

IncomingQuickText incomingQuickTextOf(const engine::IncomingQuickTextDto &dto)
{
    engineTimeToUtc(dto.timeMs);
    return IncomingQuickText{dto.requestId, nearbyPeerOf(dto.peer), dto.text};
}

TransferCapability transferCapabilityOf(const engine::TransferCapabilityDto &dto)
{
    engineTimeToUtc(dto.timeMs);
    return TransferCapability{};
}

engine::TransferFolderDto transferFolderDtoOf(const TransferFile &folder)
{
    engine::TransferFolderDto dto;
    dto.name = folder.displayName;
    dto.directories = folder.directories;
    for (const TransferFolderFile &file : folder.files)
        dto.files.append(engine::TransferFolderFileDto{file.relativePath, file.sizeBytes, file.modifiedUnixMs, file.mediaType});
    return dto;
}

engine::CommitProfileDto commitProfileDtoOf(TransferCommitProfile profile)
{
    return static_cast<engine::CommitProfileDto>(static_cast<int>(profile));
}

namespace {

PeerTransferStage stageOf(engine::TransferStageDto stage)
{
    using S = engine::TransferStageDto;
    switch (stage) {
    case S::idle:
        return PeerTransferStage::idle;
    case S::ready:
        return PeerTransferStage::ready;
    case S::connecting:
        return PeerTransferStage::connecting;
    case S::waiting:
        return PeerTransferStage::waiting;
    case S::transferring:
        return PeerTransferStage::transferring;
    case S::verifying:
        return PeerTransferStage::verifying;
    case S::committing:
        return PeerTransferStage::committing;
    case S::completed:
        return PeerTransferStage::completed;
    case S::failed:
        return PeerTransferStage::failed;
    case S::cancelled:
    case S::disposed:
        return PeerTransferStage::cancelled;
    }
    return PeerTransferStage::failed;
}

} // namespace

TransferSnapshot transferSnapshotOf(const engine::TransferSnapshotDto &dto)
{
    TransferSnapshot snapshot;
    snapshot.stage = stageOf(dto.stage);
    snapshot.transferredBytes = dto.transferredBytes;
    snapshot.totalBytes = dto.totalBytes;
    snapshot.currentFile = dto.currentFile;
    snapshot.completedFiles = dto.completedFiles;
    snapshot.totalFiles = dto.totalFiles;
    snapshot.sourceBlake3 = dto.sourceBlake3;
    snapshot.targetBlake3 = dto.targetBlake3;
    if (dto.failure) {
        const QString code = dto.detail && dto.detail->startsWith(QStringLiteral("cleanup_failed:"))
            ? QStringLiteral("folder_cleanup_failed")
            : failureCodeOf(dto.failure->code, dto.failure->detail);
        snapshot.failure = TransferFailure{code, dto.failure->retryable, l10n::transferErrorMessage(code)};
    }
    if (dto.firstQuicStats)
        snapshot.firstQuicStats = TransferQuicStats{};
    if (dto.secondQuicStats)
        snapshot.secondQuicStats = TransferQuicStats{};
    if (dto.commitProfile)
        snapshot.commitProfile = commitProfileText(*dto.commitProfile);
    if (dto.identitySource)
        snapshot.identitySource = identitySourceText(*dto.identitySource);
    if (dto.platformHandleType)
        snapshot.platformHandleType = platformHandleTypeText(*dto.platformHandleType);
    snapshot.firstText = dto.firstText;
    snapshot.secondText = dto.secondText;
    snapshot.thirdText = dto.thirdText;
    snapshot.detail = dto.detail;
    return snapshot;
}

TransferSnapshot failedSnapshotOf(const engine::TransferApiError &error)
{
    TransferSnapshot snapshot;
    snapshot.stage = PeerTransferStage::failed;
    const QString code = failureCodeOf(error.code, error.message);
    snapshot.failure = TransferFailure{code, error.retryable, l10n::transferErrorMessage(code)};
    return snapshot;
}

} // namespace wendro::peer_transfer
