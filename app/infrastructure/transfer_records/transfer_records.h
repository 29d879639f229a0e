#pragma once

// The application's own records of a transfer. Every record is a plain value: a changed value is
// a new record (copyWithTrustStatus, copyWithResume). They are made from outside data only by the
// engine bridge and the channel clients.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::peer_transfer {

// The index equals the engine's platform index; `linux` is what this build announces.
enum class PeerPlatform { android, ios, macos, windows, linux };

// `ready` is index 0 and `busy` 1; pages sort by this index.
enum class PeerAvailability { ready, busy };

enum class PeerTrustStatus { known, sameNameNew, newDevice };

enum class TransferSourceKind { file, folder };

// The index equals the engine's commit-profile index.
enum class TransferCommitProfile { posixAtomicV1, androidSafProviderV1, windowsAtomicReplaceV1 };

enum class PeerTransferStage {
    idle,
    selecting,
    ready,
    connecting,
    waiting,
    transferring,
    verifying,
    committing,
    completed,
    failed,
    cancelled,
};

// A snapshot in a terminal stage ends the transfer for every observer.
bool isTerminalStage(PeerTransferStage stage);
// While a snapshot's stage is active a transfer runs.
bool isActiveStage(PeerTransferStage stage);
// Stages cross between the engine and the application by name, never by index.
QString peerTransferStageName(PeerTransferStage stage);
std::optional<PeerTransferStage> peerTransferStageFromName(const QString &name);

// The stable error codes shared by engine, host and application; the index is the engine's code.
enum class StableErrorCode {
    invalidInput,
    fileTooLarge,
    codeExpired,
    codeConsumed,
    codeLocked,
    authenticationFailed,
    protocolMismatch,
    sizeMismatch,
    sourceHashConflict,
    integrityFailed,
    networkChanged,
    cancelled,
    notReady,
    disposed,
    io,
    internal,
    identityUnavailable,
    fileAccessLost,
    destinationCommitUnsupported,
    destinationCommitFailed,
};
inline constexpr int kStableErrorCodeCount = 20;

// The snake-case text of a code ("destination_commit_unsupported").
QString stableErrorCodeText(StableErrorCode code);
// The code of a snake-case text; absent for any other text (application codes included).
std::optional<StableErrorCode> stableErrorCodeFromText(const QString &text);

QString peerPlatformName(PeerPlatform platform);
// "Android", "iOS", "macOS", "Windows" (and "Linux" for this build's own platform), as people read it.
QString peerPlatformLabel(PeerPlatform platform);
// "known", "sameNameNew" or "newDevice", as the views compare it.
QString peerTrustStatusName(PeerTrustStatus status);
// "POSIX_ATOMIC_V1", "ANDROID_SAF_PROVIDER_V1", "WINDOWS_ATOMIC_REPLACE_V1".
QString transferCommitProfileText(TransferCommitProfile profile);
std::optional<TransferCommitProfile> transferCommitProfileFromText(const QString &text);

// One discovered device.
struct NearbyPeer {
    QString deviceId;
    QString displayName;
    QByteArray publicKey;
    PeerPlatform platform = PeerPlatform::android;
    PeerAvailability availability = PeerAvailability::ready;
    PeerTrustStatus trustStatus = PeerTrustStatus::newDevice;
    QString endpointHost;
    int endpointPort = 0;
    // Opaque; compared as unpadded URL-safe base64 to notice that a device's presence changed.
    QByteArray revision;
    // Opaque; only handed back to the engine with the peer.
    QByteArray engineData;

    NearbyPeer copyWithTrustStatus(PeerTrustStatus status) const;
};

// One offer of another device to send content here.
struct IncomingTransferOffer {
    QString offerId;
    std::optional<QString> transferId;
    bool resumeRequested = false;
    NearbyPeer peer;
    QString fileName;
    std::int64_t sizeBytes = 0;
    std::optional<QString> mediaType;
    bool isFolder = false;
    std::int64_t fileCount = 0;
    std::int64_t directoryCount = 0;
    QDateTime expiresAt;
};

struct IncomingQuickText {
    QString requestId;
    NearbyPeer peer;
    QString text;
};

// The result of sending or accepting an offer: its arrival only means the engine took the request.
struct TransferCapability {};

struct TransferFolderFile {
    QString relativePath;
    std::int64_t sizeBytes = 0;
    std::int64_t modifiedUnixMs = 0;
    QString mediaType;
};

// One picked source (file or folder) as the host describes it.
struct TransferFile {
    QString displayName;
    QString sourceToken;
    std::int64_t sizeBytes = 0;
    std::optional<QString> mediaType;
    TransferSourceKind kind = TransferSourceKind::file;
    QStringList directories;
    QList<TransferFolderFile> files;
    std::optional<QString> transferId;
    bool resumeRequested = false;

    std::int64_t fileCount() const;
    std::int64_t directoryCount() const;
    // Equal in every field but the transfer id and the resume flag (false unless requested).
    TransferFile copyWithResume(const QString &transferId, bool requested = false) const;
};

struct ReceiveDestination {
    QString displayName;
    QString destinationToken;
    TransferCommitProfile commitProfile = TransferCommitProfile::posixAtomicV1;
};

struct TransferFailure {
    // A stable code's text or one of the application's own codes.
    QString code;
    bool retryable = false;
    QString message;
};

// Stands in a snapshot where the engine sent transport statistics.
struct TransferQuicStats {};

// The state of the one transfer that the engine's session runs, for both directions.
struct TransferSnapshot {
    PeerTransferStage stage = PeerTransferStage::idle;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0;
    std::optional<QString> currentFile;
    std::int64_t completedFiles = 0;
    std::int64_t totalFiles = 0;
    std::optional<QString> sourceBlake3;
    std::optional<QString> targetBlake3;
    std::optional<TransferFailure> failure;
    std::optional<TransferQuicStats> firstQuicStats;
    std::optional<TransferQuicStats> secondQuicStats;
    std::optional<QString> commitProfile;
    std::optional<QString> identitySource;
    std::optional<QString> platformHandleType;
    std::optional<QString> firstText;
    std::optional<QString> secondText;
    std::optional<QString> thirdText;
    std::optional<QString> detail;
};

} // namespace wendro::peer_transfer
