// Self-test fixtures of LinuxTransferPlatform: a source file of known content, an empty receive
// folder and tokens for both, so that a driver can run a complete transfer and then ask whether
// the expected file arrived.
#include "host/platform/linux_transfer_platform.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"

#include <QDir>
#include <QFile>

#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::host {

using channel::ChannelMap;

namespace {

constexpr std::int64_t kSmokeSizeBytes = 2097243; // 32 × 65,536 + 91
constexpr int kSmokeChunk = 65536;

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw PlatformSystemError(QStringLiteral("The folder could not be created: ") + path);
}

// The file's byte at offset k is k mod 251.
void writeSmokeFile(const QString &path, std::int64_t sizeBytes)
{
    const QByteArray encoded = QFile::encodeName(path);
    const int created = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0)
        throw StablePlatformError::internal(QStringLiteral("The product smoke source could not be created."));
    ::close(created);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw PlatformSystemError::fromErrno(errno, path);
    auto buffer = std::make_unique<unsigned char[]>(kSmokeChunk);
    auto fail = [&](int error) {
        OPENSSL_cleanse(buffer.get(), kSmokeChunk);
        ::close(fd);
        return PlatformSystemError::fromErrno(error, path);
    };
    for (std::int64_t offset = 0; offset < sizeBytes; offset += kSmokeChunk) {
        const int length = static_cast<int>(std::min<std::int64_t>(kSmokeChunk, sizeBytes - offset));
        for (int i = 0; i < length; ++i)
            buffer[i] = static_cast<unsigned char>((offset + i) % 251);
        int written = 0;
        while (written < length) {
            const ssize_t n = ::write(fd, buffer.get() + written, static_cast<size_t>(length - written));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw fail(errno);
            }
            written += static_cast<int>(n);
        }
    }
    if (::fsync(fd) != 0)
        throw fail(errno);
    OPENSSL_cleanse(buffer.get(), kSmokeChunk);
    ::close(fd);
}

} // namespace

ChannelMap LinuxTransferPlatform::createSmokeTransferResources()
{
    const QString cleanupToken = newToken();
    const QString root = _temporaryFolder + QStringLiteral("/wend-phase3-product-smoke-") + cleanupToken;
    const QString destination = root + QStringLiteral("/destination");
    const QString sourceFolder = root + QStringLiteral("/source");
    const QString sourceFile = sourceFolder + QStringLiteral("/source.bin");
    const QString sourceToken = newToken();
    const QString destinationToken = newToken();

    SmokeResources fixture;
    fixture.sourceToken = sourceToken;
    fixture.destinationToken = destinationToken;
    fixture.rootURL = root;
    fixture.fileName = QStringLiteral("received.bin");
    fixture.destinationURL = destination + QLatin1Char('/') + fixture.fileName;
    fixture.sizeBytes = kSmokeSizeBytes;
    _smokeResources[cleanupToken] = fixture;

    try {
        makeFolder(sourceFolder);
        makeFolder(destination);
        writeSmokeFile(sourceFile, kSmokeSizeBytes);
        _tables.sourceHandles[sourceToken] = ScopedURLHandle::make(sourceFile);
        _tables.destinationHandles[destinationToken] = ScopedURLHandle::make(destination);
    } catch (const std::exception &error) {
        try {
            disposeSmoke(cleanupToken);
        } catch (...) {
        }
        ChannelMap map = PlatformResult::failure(PlatformResult::asHostError(error));
        map.insert(key("cleanupToken"), cleanupToken);
        return map;
    }
    ChannelMap map = PlatformResult::success();
    map.insert(key("sourceToken"), sourceToken);
    map.insert(key("destinationToken"), destinationToken);
    map.insert(key("cleanupToken"), cleanupToken);
    map.insert(key("fileName"), fixture.fileName);
    map.insert(key("sizeBytes"), static_cast<long long>(kSmokeSizeBytes));
    map.insert(key("commitProfile"), PlatformResult::commitProfile());
    return map;
}

ChannelMap LinuxTransferPlatform::verifySmokeTransferResources(const ChannelMap &arguments)
{
    const QString cleanupToken = PlatformArguments::requiredString(arguments, key("cleanupToken"));
    auto found = _smokeResources.find(cleanupToken);
    if (found == _smokeResources.end())
        throw StablePlatformError::fileAccessLost(QStringLiteral("Product smoke resources are no longer available."));
    const SmokeResources &fixture = found->second;
    const struct stat info = PlatformFileSystem::status(fixture.destinationURL);
    const std::int64_t size = info.st_size;
    ChannelMap map = PlatformResult::success();
    map.insert(key("destinationExists"), true);
    map.insert(key("sizeBytes"), static_cast<long long>(size));
    map.insert(key("providerCommitSucceeded"), size == fixture.sizeBytes);
    return map;
}

ChannelMap LinuxTransferPlatform::disposeSmokeTransferResources(const ChannelMap &arguments)
{
    return disposeSmoke(PlatformArguments::requiredString(arguments, key("cleanupToken")));
}

ChannelMap LinuxTransferPlatform::disposeSmoke(const QString &cleanupToken)
{
    ChannelMap map = PlatformResult::success();
    auto found = _smokeResources.find(cleanupToken);
    if (found == _smokeResources.end()) {
        map.insert(key("cleanupResult"), QStringLiteral("already_released"));
        return map;
    }
    const SmokeResources fixture = found->second;
    releaseSource(fixture.sourceToken);
    releaseDestination(fixture.destinationToken);
    bool exists = false;
    try {
        exists = PlatformFileSystem::existsNoFollow(fixture.rootURL);
    } catch (const std::exception &error) {
        throw StablePlatformError(QStringLiteral("destination_commit_failed"), QString::fromUtf8(error.what()));
    }
    QString result = QStringLiteral("smoke_resources_missing");
    if (exists) {
        if (!QDir(fixture.rootURL).removeRecursively())
            throw StablePlatformError(QStringLiteral("destination_commit_failed"),
                                      QStringLiteral("The self-test folder could not be removed: ") + fixture.rootURL);
        result = QStringLiteral("smoke_resources_deleted");
    }
    _smokeResources.erase(cleanupToken);
    map.insert(key("cleanupResult"), result);
    return map;
}

} // namespace wendro::host
