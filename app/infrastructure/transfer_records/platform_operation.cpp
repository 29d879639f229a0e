#include "infrastructure/transfer_records/platform_operation.h"

#include <array>

namespace wendro::peer_transfer {

namespace {

constexpr std::array<const char *, kPlatformOperationKindCount> kKindTexts = {
    "identityPublicKey",   "identitySign",         "openSource",           "beginReceiveFolder",
    "prepareReceive",      "commitReceive",        "cleanupReceive",       "finishReceiveFolder",
    "cleanupReceiveFolder", "completeReceiveFolder", "releaseSource",       "releaseDestination",
};

constexpr std::array<const char *, kCommitProfileCount> kCommitProfileTexts = {
    "POSIX_ATOMIC_V1",
    "ANDROID_SAF_PROVIDER_V1",
    "WINDOWS_ATOMIC_REPLACE_V1",
};

constexpr std::array<const char *, kIdentitySourceCount> kIdentitySourceTexts = {
    "ANDROID_KEYSTORE_ENCRYPTED_ED25519",
    "MACOS_KEYCHAIN_ED25519",
    "WINDOWS_DPAPI_ED25519",
    "LINUX_KEYFILE_ED25519",
};

constexpr std::array<const char *, kPlatformHandleTypeCount> kHandleTypeTexts = {
    "ANDROID_SAF_PFD",
    "MACOS_SECURITY_SCOPED_URL",
    "WINDOWS_PATH",
    "LINUX_PATH",
};

template<typename E, std::size_t N>
QString textOf(const std::array<const char *, N> &texts, E value)
{
    return QString::fromLatin1(texts.at(static_cast<std::size_t>(value)));
}

template<typename E, std::size_t N>
std::optional<E> valueOf(const std::array<const char *, N> &texts, const QString &text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == QLatin1StringView(texts[i]))
            return static_cast<E>(i);
    }
    return std::nullopt;
}

} // namespace

QString platformOperationKindText(PlatformOperationKindDto kind)
{
    return textOf(kKindTexts, kind);
}

std::optional<PlatformOperationKindDto> platformOperationKindFromText(const QString &text)
{
    return valueOf<PlatformOperationKindDto>(kKindTexts, text);
}

QString commitProfileText(CommitProfileDto profile)
{
    return textOf(kCommitProfileTexts, profile);
}

std::optional<CommitProfileDto> commitProfileFromText(const QString &text)
{
    return valueOf<CommitProfileDto>(kCommitProfileTexts, text);
}

QString identitySourceText(IdentitySourceDto source)
{
    return textOf(kIdentitySourceTexts, source);
}

std::optional<IdentitySourceDto> identitySourceFromText(const QString &text)
{
    return valueOf<IdentitySourceDto>(kIdentitySourceTexts, text);
}

QString platformHandleTypeText(PlatformHandleTypeDto type)
{
    return textOf(kHandleTypeTexts, type);
}

std::optional<PlatformHandleTypeDto> platformHandleTypeFromText(const QString &text)
{
    return valueOf<PlatformHandleTypeDto>(kHandleTypeTexts, text);
}

PlatformOperationDto PlatformOperationDto::withToken(PlatformOperationKindDto kind, QString token)
{
    PlatformOperationDto op;
    op.kind = kind;
    op.token = std::move(token);
    return op;
}

} // namespace wendro::peer_transfer
