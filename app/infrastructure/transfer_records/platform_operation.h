#pragma once

// The two records of the platform-operation exchange between the engine and the host, and the
// closed sets they use. The index of each enumeration value is its value on the engine bridge;
// the channel text is its value on the platform channel.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace wendro::peer_transfer {

enum class PlatformOperationKindDto {
    identityPublicKey,
    identitySign,
    openSource,
    beginReceiveFolder,
    prepareReceive,
    commitReceive,
    cleanupReceive,
    finishReceiveFolder,
    cleanupReceiveFolder,
    completeReceiveFolder,
    releaseSource,
    releaseDestination,
};
inline constexpr int kPlatformOperationKindCount = 12;

enum class CommitProfileDto { posixAtomicV1, androidSafProviderV1, windowsAtomicReplaceV1 };
inline constexpr int kCommitProfileCount = 3;

// The Linux key file is appended after the values of the other platforms.
enum class IdentitySourceDto {
    androidKeystoreEncryptedEd25519,
    macosKeychainEd25519,
    windowsDpapiEd25519,
    linuxKeyfileEd25519,
};
inline constexpr int kIdentitySourceCount = 4;

// The Linux path handle is appended after the values of the other platforms.
enum class PlatformHandleTypeDto { androidSafPfd, macosSecurityScopedUrl, windowsPath, linuxPath };
inline constexpr int kPlatformHandleTypeCount = 4;

// The channel text of a kind is its name ("identitySign").
QString platformOperationKindText(PlatformOperationKindDto kind);
std::optional<PlatformOperationKindDto> platformOperationKindFromText(const QString &text);
// "POSIX_ATOMIC_V1" and so on.
QString commitProfileText(CommitProfileDto profile);
std::optional<CommitProfileDto> commitProfileFromText(const QString &text);
// "MACOS_KEYCHAIN_ED25519", "LINUX_KEYFILE_ED25519" and so on.
QString identitySourceText(IdentitySourceDto source);
std::optional<IdentitySourceDto> identitySourceFromText(const QString &text);
// "MACOS_SECURITY_SCOPED_URL", "LINUX_PATH" and so on.
QString platformHandleTypeText(PlatformHandleTypeDto type);
std::optional<PlatformHandleTypeDto> platformHandleTypeFromText(const QString &text);

// One platform operation; the field order is the position in the engine's request list.
struct PlatformOperationDto {
    PlatformOperationKindDto kind = PlatformOperationKindDto::identityPublicKey;
    std::optional<QString> token;
    QByteArray bytes;
    std::optional<QString> fileId;
    std::optional<QString> fileName;
    std::optional<QString> relativePath;
    QStringList directories;
    // Together the size in bytes: sizeHigh * 2^32 + sizeLow; both present or both absent.
    std::optional<std::uint32_t> sizeHigh;
    std::optional<std::uint32_t> sizeLow;
    std::optional<QString> path;
    std::optional<QString> commitToken;
    std::optional<CommitProfileDto> commitProfile;
    QByteArray sourceBlake3;
    QByteArray targetBlake3;
    std::optional<QString> transferId;
    std::optional<bool> resumeRequested;
    std::optional<bool> preservePartial;

    // An operation the application builds itself: kind and token, empty byte strings and
    // directories, every other field absent.
    static PlatformOperationDto withToken(PlatformOperationKindDto kind, QString token);

    bool operator==(const PlatformOperationDto &) const = default;
};
inline constexpr int kPlatformOperationFieldCount = 17;

// The result of one platform operation; the field order is the wire order of the answer.
struct PlatformOperationResultDto {
    // Present exactly when the host reports a failure.
    std::optional<StableErrorCode> errorCode;
    bool retryable = false;
    std::optional<QString> message;
    // A public key or a signature; empty otherwise.
    QByteArray bytes;
    std::optional<QString> path;
    std::optional<std::int32_t> fileDescriptor;
    std::optional<QString> commitToken;
    std::optional<CommitProfileDto> commitProfile;
    std::optional<QString> providerAuthority;
    std::optional<IdentitySourceDto> identitySource;
    std::optional<PlatformHandleTypeDto> platformHandleType;
    bool tempWriteSucceeded = false;
    bool tempFsyncSucceeded = false;
    bool providerCommitSucceeded = false;
    std::optional<QString> cleanupResult;

    bool operator==(const PlatformOperationResultDto &) const = default;
};

} // namespace wendro::peer_transfer
