#include "host/platform/platform_result.h"

#include <cstring>

namespace wendro::host {

using channel::ChannelMap;

ChannelMap PlatformResult::success()
{
    // Made once; every answer starts from a shallow copy of it.
    static const ChannelMap base{
        {QStringLiteral("bytes"), QByteArray()},
        {QStringLiteral("retryable"), false},
        {QStringLiteral("tempWriteSucceeded"), false},
        {QStringLiteral("tempFsyncSucceeded"), false},
        {QStringLiteral("providerCommitSucceeded"), false},
    };
    return base;
}

ChannelMap PlatformResult::cleanup(const QString &cleanupResult)
{
    ChannelMap map = success();
    map.insert(QStringLiteral("cleanupResult"), cleanupResult);
    return map;
}

ChannelMap PlatformResult::failure(const StablePlatformError &error)
{
    ChannelMap map = success();
    map.insert(QStringLiteral("errorCode"), error.code());
    map.insert(QStringLiteral("retryable"), error.retryable());
    map.insert(QStringLiteral("message"), error.message());
    return map;
}

StablePlatformError PlatformResult::asHostError(const std::exception &error)
{
    if (const auto *host = dynamic_cast<const StablePlatformError *>(&error))
        return *host;
    if (const auto *system = dynamic_cast<const PlatformSystemError *>(&error))
        return StablePlatformError::internal(system->description());
    return StablePlatformError::internal(QString::fromUtf8(error.what()));
}

PlatformSystemError PlatformSystemError::fromErrno(int errorNumber, const QString &path)
{
    QString text = QString::fromLocal8Bit(std::strerror(errorNumber));
    if (!path.isEmpty())
        text += QStringLiteral(": ") + path;
    return PlatformSystemError(text);
}

} // namespace wendro::host
