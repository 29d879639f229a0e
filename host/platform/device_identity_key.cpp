/*
 * Produces the device's public key and signatures from an Ed25519 seed that is read from disk
 * again for each call. Both operations go through readIdentity, which turns to createIdentity when
 * the file is absent; createIdentity goes back to readIdentity when another writer stored a key
 * first. Failures are thrown as identity_unavailable, with a text taken from errno, OpenSSL's
 * error queue or a fixed sentence, so errno has to be saved before any cleanup call can change it.
 */
#include "host/platform/device_identity_key.h"
#include "host/platform/host_logging.h"

#include "host/platform/stable_platform_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::host {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes a fixed buffer when it goes out of scope.
struct SecretBuffer {
    // One byte more than a seed, so that a file that is too long can be told from one of the right
    // length.
    unsigned char bytes[DeviceIdentityKey::kSeedLength + 1] = {};
    ~SecretBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

StablePlatformError unavailable(const QString &message)
{
    return StablePlatformError(QStringLiteral("identity_unavailable"), message);
}

QString systemMessage(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// Takes the oldest queued OpenSSL error and then empties the queue, so that a later failure is not
// described by a leftover entry. The fallback serves when nothing was queued.
QString opensslMessage(const char *fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(fallback);
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// A write may take fewer bytes than offered, so the loop moves on by the count taken: if 20 of 32
// bytes go out first, the next call offers the remaining 12. On false, errno still holds the cause
// for the caller.
bool writeAll(int fd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The service folder, made 0700 when absent. A non-folder at its place is an error.
void ensureServiceFolder(const QByteArray &folder)
{
    // The result is not checked here: if the parent folders are still absent, the mkdir that
    // follows fails and its error is the one reported.
    QDir().mkpath(QFileInfo(QFile::decodeName(folder)).absolutePath());
    if (::mkdir(folder.constData(), 0700) == 0)
        return;
    if (errno != EEXIST)
        throw unavailable(systemMessage(errno));
    struct stat info {};
    // With lstat, a symbolic link in the folder's place is seen as a link, even one that points to
    // a folder, and is refused as ENOTDIR.
    if (::lstat(folder.constData(), &info) != 0)
        throw unavailable(systemMessage(errno));
    if (!S_ISDIR(info.st_mode))
        throw unavailable(systemMessage(ENOTDIR));
}

// The seed must hold at least kSeedLength bytes. OpenSSL keeps its own copy, so the caller's
// buffer can be wiped while the key is in use.
PkeyPtr keyFromSeed(const unsigned char *seed)
{
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, DeviceIdentityKey::kSeedLength));
    if (!key)
        throw unavailable(opensslMessage("The Ed25519 private key could not be built."));
    return key;
}

// Creates the key file exclusively: the seed goes into a private temporary file that is then
// renamed into place without replacing anything, so no reader ever sees half a key. Gives the
// key that ended up stored (another writer's when it won the race).
PkeyPtr createIdentity(const QByteArray &folder, const QByteArray &file);

PkeyPtr readIdentity(const QByteArray &folder, const QByteArray &file)
{
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. Creation follows
    // ENOENT alone; any other error is thrown, so a key that exists but cannot be opened is not
    // taken for a missing one.
    const int fd = ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return createIdentity(folder, file);
        throw unavailable(systemMessage(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        closeKeepingErrno(fd);
        throw unavailable(QStringLiteral("The identity key file is invalid."));
    }
    SecretBuffer buffer;
    size_t total = 0;
    // Reads until end of file or a full buffer, since one read may return less than was asked for.
    while (total < sizeof buffer.bytes) {
        const ssize_t got = ::read(fd, buffer.bytes + total, sizeof buffer.bytes - total);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw unavailable(systemMessage(error));
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    // A 32-byte file gives 32 here; one of 31 bytes gives 31, and one of 40 stops at the buffer's
    // 33, so both are refused.
    if (total != static_cast<size_t>(DeviceIdentityKey::kSeedLength))
        throw unavailable(QStringLiteral("The identity key file is invalid."));
    return keyFromSeed(buffer.bytes);
}

PkeyPtr createIdentity(const QByteArray &folder, const QByteArray &file)
{
    ensureServiceFolder(folder);
    SecretBuffer seed;
    {
        // The inner block frees the generated key as soon as its seed has been copied out. The
        // length goes in as the room available and comes back as the bytes written.
        PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        size_t length = DeviceIdentityKey::kSeedLength;
        if (!generated || EVP_PKEY_get_raw_private_key(generated.get(), seed.bytes, &length) != 1 ||
            length != static_cast<size_t>(DeviceIdentityKey::kSeedLength))
            throw unavailable(opensslMessage("The Ed25519 private key could not be generated."));
    }
    // Placed beside the final file because a rename cannot cross file systems. mkstemp replaces
    // the X's in this buffer, so afterwards it holds the name to rename or unlink.
    QByteArray temporary = file + ".new-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        throw unavailable(systemMessage(errno));
    // The chain stops at the first step that fails, which leaves that step's errno to be saved
    // below. The fsync comes before the rename so that the final name is not given to contents
    // that have yet to reach the disk.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, seed.bytes, DeviceIdentityKey::kSeedLength) &&
                         ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        throw unavailable(systemMessage(writeError));
    }
    if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, file.constData(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        // Another writer stored its key first: this seed is dropped and the stored one is used, so
        // both callers end up with the same identity.
        if (error == EEXIST)
            return readIdentity(folder, file);
        throw unavailable(systemMessage(error));
    }
    // Syncing the folder makes the new name itself durable. It is best effort: the key is already
    // in place, so a failure here does not fail the call.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    qCInfo(lcIdentity).noquote() << QStringLiteral("[Identity:Linux] 已创建设备身份密钥");
    return keyFromSeed(seed.bytes);
}

} // namespace

DeviceIdentityKey::DeviceIdentityKey(QString applicationDataFolder)
    : _serviceFolder(std::move(applicationDataFolder) + QLatin1Char('/') + QString::fromLatin1(kService))
{
}

QString DeviceIdentityKey::keyFilePath() const
{
    return _serviceFolder + QLatin1Char('/') + QString::fromLatin1(kAccount);
}

QByteArray DeviceIdentityKey::publicKey() const
{
    const QByteArray folder = QFile::encodeName(_serviceFolder);
    // Despite being const, this call creates the key file when none exists yet, as sign does.
    PkeyPtr key = readIdentity(folder, QFile::encodeName(keyFilePath()));
    QByteArray publicKey(kPublicKeyLength, '\0');
    size_t length = kPublicKeyLength;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(publicKey.data()), &length) != 1 ||
        length != static_cast<size_t>(kPublicKeyLength))
        throw unavailable(opensslMessage("The Ed25519 public key could not be derived."));
    return publicKey;
}

QByteArray DeviceIdentityKey::sign(const QByteArray &message) const
{
    if (message.isEmpty())
        throw unavailable(QStringLiteral("Identity digest is empty."));
    const QByteArray folder = QFile::encodeName(_serviceFolder);
    PkeyPtr key = readIdentity(folder, QFile::encodeName(keyFilePath()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureLength, '\0');
    size_t length = kSignatureLength;
    // No digest is named because Ed25519 does its own hashing; for the same reason the message is
    // passed whole in one EVP_DigestSign call and not in pieces.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<size_t>(message.size())) != 1)
        throw unavailable(opensslMessage("The Ed25519 signature could not be made."));
    if (length != static_cast<size_t>(kSignatureLength))
        throw unavailable(QStringLiteral("Ed25519 signature length is invalid."));
    return signature;
}

} // namespace wendro::host
