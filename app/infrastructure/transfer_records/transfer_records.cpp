#include "infrastructure/transfer_records/transfer_records.h"

#include <array>

namespace wendro::peer_transfer {

namespace {

constexpr std::array<const char *, 11> kStageNames = {
    "idle",      "selecting", "ready",     "connecting", "waiting",   "transferring",
    "verifying", "committing", "completed", "failed",     "cancelled",
};

constexpr std::array<const char *, kStableErrorCodeCount> kErrorCodeTexts = {
    "invalid_input",
    "file_too_large",
    "code_expired",
    "code_consumed",
    "code_locked",
    "authentication_failed",
    "protocol_mismatch",
    "size_mismatch",
    "source_hash_conflict",
    "integrity_failed",
    "network_changed",
    "cancelled",
    "not_ready",
    "disposed",
    "io",
    "internal",
    "identity_unavailable",
    "file_access_lost",
    "destination_commit_unsupported",
    "destination_commit_failed",
};

constexpr std::array<const char *, 5> kPlatformNames = {"android", "ios", "macos", "windows", "linux"};

constexpr std::array<const char *, 3> kCommitProfileTexts = {
    "POSIX_ATOMIC_V1",
    "ANDROID_SAF_PROVIDER_V1",
    "WINDOWS_ATOMIC_REPLACE_V1",
};

template<typename E, std::size_t N>
std::optional<E> lookup(const std::array<const char *, N> &names, const QString &text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == QLatin1StringView(names[i]))
            return static_cast<E>(i);
    }
    return std::nullopt;
}

} // namespace

bool isTerminalStage(PeerTransferStage stage)
{
    return stage == PeerTransferStage::completed || stage == PeerTransferStage::failed
        || stage == PeerTransferStage::cancelled;
}

bool isActiveStage(PeerTransferStage stage)
{
    switch (stage) {
    case PeerTransferStage::connecting:
    case PeerTransferStage::waiting:
    case PeerTransferStage::transferring:
    case PeerTransferStage::verifying:
    case PeerTransferStage::committing:
        return true;
    default:
        return false;
    }
}

QString peerTransferStageName(PeerTransferStage stage)
{
    return QString::fromLatin1(kStageNames.at(static_cast<std::size_t>(stage)));
}

std::optional<PeerTransferStage> peerTransferStageFromName(const QString &name)
{
    return lookup<PeerTransferStage>(kStageNames, name);
}

QString stableErrorCodeText(StableErrorCode code)
{
    return QString::fromLatin1(kErrorCodeTexts.at(static_cast<std::size_t>(code)));
}

std::optional<StableErrorCode> stableErrorCodeFromText(const QString &text)
{
    return lookup<StableErrorCode>(kErrorCodeTexts, text);
}

QString peerPlatformName(PeerPlatform platform)
{
    return QString::fromLatin1(kPlatformNames.at(static_cast<std::size_t>(platform)));
}

QString peerPlatformLabel(PeerPlatform platform)
{
    switch (platform) {
    case PeerPlatform::android:
        return QStringLiteral("Android");
    case PeerPlatform::ios:
        return QStringLiteral("iOS");
    case PeerPlatform::macos:
        return QStringLiteral("macOS");
    case PeerPlatform::windows:
        return QStringLiteral("Windows");
    case PeerPlatform::linux:
        return QStringLiteral("Linux");
    }
    return QString();
}

QString peerTrustStatusName(PeerTrustStatus status)
{
    switch (status) {
    case PeerTrustStatus::known:
        return QStringLiteral("known");
    case PeerTrustStatus::sameNameNew:
        return QStringLiteral("sameNameNew");
    case PeerTrustStatus::newDevice:
        break;
    }
    return QStringLiteral("newDevice");
}

QString transferCommitProfileText(TransferCommitProfile profile)
{
    return QString::fromLatin1(kCommitProfileTexts.at(static_cast<std::size_t>(profile)));
}

std::optional<TransferCommitProfile> transferCommitProfileFromText(const QString &text)
{
    return lookup<TransferCommitProfile>(kCommitProfileTexts, text);
}

NearbyPeer NearbyPeer::copyWithTrustStatus(PeerTrustStatus status) const
{
    NearbyPeer copy = *this;
    copy.trustStatus = status;
    return copy;
}

std::int64_t TransferFile::fileCount() const
{
    return kind == TransferSourceKind::folder ? files.size() : 1;
}

std::int64_t TransferFile::directoryCount() const
{
    return kind == TransferSourceKind::folder ? directories.size() : 0;
}

TransferFile TransferFile::copyWithResume(const QString &newTransferId, bool requested) const
{
    TransferFile copy = *this;
    copy.transferId = newTransferId;
    copy.resumeRequested = requested;
    return copy;
}

} // namespace wendro::peer_transfer
