#include "modules/lan_share/services/file_lan_share_readable_source.h"

#include "contained_open/contained_open.h"
#include "core/errors.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::lan_share {

namespace {

core::PlatformException accessLost(const QString &path, int error)
{
    return core::PlatformException(QStringLiteral("file_access_lost"),
                                   QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

LanShareFileIdentity identityOf(const struct stat &st)
{
    LanShareFileIdentity identity;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    identity.sizeBytes = static_cast<std::int64_t>(st.st_size);
    identity.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return identity;
}

} // namespace

FileLanShareReadableSource::FileLanShareReadableSource(QString path) : _path(std::move(path)) {}

FileLanShareReadableSource::~FileLanShareReadableSource()
{
    if (_fd >= 0)
        ::close(_fd);
}

LanShareFileIdentity FileLanShareReadableSource::measure(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw accessLost(path, errno);
    return identityOf(st);
}

int FileLanShareReadableSource::ensureOpen()
{
    if (_fd >= 0)
        return _fd;
    // Opened without waiting on what is there: a fifo or a device put in the file's place is
    // refused instead of holding the share.
    contained::OpenedFile opened = contained::openForReading(QFile::encodeName(_path).constData(), true);
    if (opened.error != 0)
        throw accessLost(_path, opened.error);
    if (opened.type != S_IFREG)
        throw accessLost(_path, EINVAL);
    _fd = opened.fd.release();
    return _fd;
}

QCoro::Task<std::int64_t> FileLanShareReadableSource::length()
{
    struct stat st {};
    if (::fstat(ensureOpen(), &st) != 0)
        throw accessLost(_path, errno);
    co_return static_cast<std::int64_t>(st.st_size);
}

std::optional<LanShareFileIdentity> FileLanShareReadableSource::fileIdentity()
{
    struct stat st {};
    if (::fstat(ensureOpen(), &st) != 0)
        throw accessLost(_path, errno);
    return identityOf(st);
}

int FileLanShareReadableSource::fileDescriptor()
{
    return ensureOpen();
}

QCoro::AsyncGenerator<QByteArray> FileLanShareReadableSource::openRead(std::int64_t start, std::optional<std::int64_t> end)
{
    if (start < 0 || (end && *end < start))
        throw core::RangeError(QStringLiteral("start"));
    const int fd = ensureOpen();
    std::int64_t position = start;
    while (!end || position < *end) {
        const std::int64_t want = end ? std::min(kChunkBytes, *end - position) : kChunkBytes;
        QByteArray chunk(static_cast<qsizetype>(want), Qt::Uninitialized);
        const ssize_t got = ::pread(fd, chunk.data(), static_cast<size_t>(want), static_cast<off_t>(position));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw core::PlatformException(QStringLiteral("io"), QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (got == 0)
            break;
        chunk.truncate(static_cast<qsizetype>(got));
        position += got;
        co_yield chunk;
    }
}

} // namespace wendro::lan_share
