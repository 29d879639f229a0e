/*
 * Builds a throwaway folder with a patterned source file and an empty destination, registers both
 * under tokens, and later reports on the received file and clears everything away. create enters
 * the fixture in the table under its cleanup token, and verify and dispose look it up by that
 * token. verify changes nothing and can be repeated, while dispose releases the tokens, deletes
 * the folder and drops the entry last. A failed step in create goes through dispose as well, so
 * both ways out share one cleanup.
 */
#include "host/platform/smoke_transfer_fixtures.h"

#include "host/platform/destination_handles.h"
#include "host/platform/platform_arguments.h"
#include "host/platform/platform_file_system.h"
#include "host/platform/platform_result.h"
#include "host/platform/scoped_url_handle.h"
#include "host/platform/source_handles.h"
#include "host/platform/stable_platform_error.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::host {

using channel::ChannelMap;

namespace {

// The odd remainder makes the last chunk a short one, so a transfer in chunks of 65,536 bytes also
// meets an incomplete final chunk.
constexpr std::int64_t kSmokeSizeBytes = 2097243; // 32 × 65,536 + 91
constexpr int kSmokeChunk = 65536;

// mkpath also creates missing parents and accepts a folder that exists, so the fixture's root
// needs no call of its own.
void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw PlatformSystemError(QStringLiteral("The folder could not be created: ") + path);
}

// The file's byte at offset k is k mod 251.
void writeSmokeFile(const QString &path, std::int64_t sizeBytes)
{
    const QByteArray encoded = QFile::encodeName(path);
    // O_EXCL refuses a file or link already at this path instead of writing through it, and 0600
    // keeps the file to its owner.
    const int created = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created < 0)
        throw StablePlatformError::internal(QStringLiteral("The product smoke source could not be created."));
    ::close(created);
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw PlatformSystemError::fromErrno(errno, path);
    auto buffer = std::make_unique<unsigned char[]>(kSmokeChunk);
    // Cleans up and returns the exception for the caller to throw. The error number is passed by
    // value, so the close inside cannot overwrite it.
    auto fail = [&](int error) {
        OPENSSL_cleanse(buffer.get(), kSmokeChunk);
        ::close(fd);
        return PlatformSystemError::fromErrno(error, path);
    };
    for (std::int64_t offset = 0; offset < sizeBytes; offset += kSmokeChunk) {
        // For the full size, 32 rounds write 65,536 bytes each and the last, at offset 2,097,152,
        // writes 91.
        const int length = static_cast<int>(std::min<std::int64_t>(kSmokeChunk, sizeBytes - offset));
        // The pattern runs on across chunks: 65,536 mod 251 is 25, so the second chunk starts with
        // 25 where the first starts with 0, and neighbouring chunks differ.
        for (int i = 0; i < length; ++i)
            buffer[i] = static_cast<unsigned char>((offset + i) % 251);
        int written = 0;
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        while (written < length) {
            const ssize_t n = ::write(fd, buffer.get() + written, static_cast<size_t>(length - written));
            if (n < 0) {
                // A signal came before any byte was written; the same range is tried again.
                if (errno == EINTR)
                    continue;
                throw fail(errno);
            }
            written += static_cast<int>(n);
        }
    }
    // Reports write errors that only show when the data reaches the disk, before the file is
    // offered as a source.
    if (::fsync(fd) != 0)
        throw fail(errno);
    OPENSSL_cleanse(buffer.get(), kSmokeChunk);
    ::close(fd);
}

} // namespace

SmokeTransferFixtures::SmokeTransferFixtures(QString temporaryFolder, SourceHandles &sources,
                                             DestinationHandles &destinations, const PlatformToken::RandomSource &random)
    : _temporaryFolder(std::move(temporaryFolder)), _sources(sources), _destinations(destinations), _random(random)
{
}

// Returns a copy of the keys, so a caller can dispose of each token while walking the list.
QStringList SmokeTransferFixtures::cleanupTokens() const
{
    QStringList tokens;
    for (const auto &entry : _fixtures)
        tokens.append(entry.first);
    return tokens;
}

// A failure while building the fixture is returned as a failure map, not thrown.
ChannelMap SmokeTransferFixtures::create()
{
    const QString cleanupToken = PlatformToken::newToken(_random);
    const QString root = _temporaryFolder + QStringLiteral("/wend-phase3-product-smoke-") + cleanupToken;
    const QString destination = root + QStringLiteral("/destination");
    const QString sourceFolder = root + QStringLiteral("/source");
    const QString sourceFile = sourceFolder + QStringLiteral("/source.bin");
    const QString sourceToken = PlatformToken::newToken(_random);
    const QString destinationToken = PlatformToken::newToken(_random);

    Fixture fixture;
    fixture.sourceToken = sourceToken;
    fixture.destinationToken = destinationToken;
    fixture.rootURL = root;
    fixture.fileName = QStringLiteral("received.bin");
    fixture.destinationURL = destination + QLatin1Char('/') + fixture.fileName;
    fixture.sizeBytes = kSmokeSizeBytes;
    // Entered before anything is made on disk, so that dispose can find and clear a half-built
    // fixture.
    _fixtures[cleanupToken] = fixture;

    try {
        makeFolder(sourceFolder);
        makeFolder(destination);
        writeSmokeFile(sourceFile, kSmokeSizeBytes);
        // Neither handle owns its item: the files go with the whole folder in dispose.
        _sources.add(sourceToken, ScopedURLHandle::make(sourceFile));
        _destinations.add(destinationToken, ScopedURLHandle::make(destination));
    } catch (const std::exception &error) {
        // An error during cleanup is swallowed so that the answer carries the one that stopped
        // create. The cleanup token is returned too, so the caller can try again if the entry is
        // still there.
        try {
            dispose(cleanupToken);
        } catch (...) {
        }
        ChannelMap map = PlatformResult::failure(PlatformResult::asHostError(error));
        map.insert(QStringLiteral("cleanupToken"), cleanupToken);
        return map;
    }
    ChannelMap map = PlatformResult::success();
    map.insert(QStringLiteral("sourceToken"), sourceToken);
    map.insert(QStringLiteral("destinationToken"), destinationToken);
    map.insert(QStringLiteral("cleanupToken"), cleanupToken);
    map.insert(QStringLiteral("fileName"), fixture.fileName);
    map.insert(QStringLiteral("sizeBytes"), static_cast<long long>(kSmokeSizeBytes));
    map.insert(QStringLiteral("commitProfile"), PlatformResult::commitProfile());
    return map;
}

// Judges the received file by its size alone. A file of 2,097,152 bytes, lacking the last 91,
// gives destinationExists true but providerCommitSucceeded false.
ChannelMap SmokeTransferFixtures::verify(const ChannelMap &arguments)
{
    const QString cleanupToken = PlatformArguments::requiredString(arguments, QStringLiteral("cleanupToken"));
    auto found = _fixtures.find(cleanupToken);
    if (found == _fixtures.end())
        throw StablePlatformError::fileAccessLost(QStringLiteral("Product smoke resources are no longer available."));
    const Fixture &fixture = found->second;
    const struct stat info = PlatformFileSystem::status(fixture.destinationURL);
    const std::int64_t size = info.st_size;
    ChannelMap map = PlatformResult::success();
    map.insert(QStringLiteral("destinationExists"), true);
    map.insert(QStringLiteral("sizeBytes"), static_cast<long long>(size));
    map.insert(QStringLiteral("providerCommitSucceeded"), size == fixture.sizeBytes);
    return map;
}

ChannelMap SmokeTransferFixtures::dispose(const ChannelMap &arguments)
{
    return dispose(PlatformArguments::requiredString(arguments, QStringLiteral("cleanupToken")));
}

ChannelMap SmokeTransferFixtures::dispose(const QString &cleanupToken)
{
    auto found = _fixtures.find(cleanupToken);
    // An unknown token is an ordinary answer, so disposing twice does no harm.
    if (found == _fixtures.end())
        return PlatformResult::cleanup(QStringLiteral("already_released"));
    const Fixture fixture = found->second;
    // Released before the folder is deleted, so the tokens stop working before their files vanish.
    // A source token that create never got to register is simply answered as already released.
    _sources.release(fixture.sourceToken);
    _destinations.release(fixture.destinationToken);
    bool exists = false;
    try {
        exists = PlatformFileSystem::existsNoFollow(fixture.rootURL);
    } catch (const std::exception &error) {
        throw StablePlatformError(QStringLiteral("destination_commit_failed"), QString::fromUtf8(error.what()));
    }
    QString result = QStringLiteral("smoke_resources_missing");
    if (exists) {
        // Throwing here leaves the entry in the table, so dispose can be called again for the same
        // folder.
        if (!QDir(fixture.rootURL).removeRecursively())
            throw StablePlatformError(QStringLiteral("destination_commit_failed"),
                                      QStringLiteral("The self-test folder could not be removed: ") + fixture.rootURL);
        result = QStringLiteral("smoke_resources_deleted");
    }
    _fixtures.erase(cleanupToken);
    return PlatformResult::cleanup(result);
}

} // namespace wendro::host
