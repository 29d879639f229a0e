#include "zip64_file_stream.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace wendro::lan_share {

namespace {

[[noreturn]] void throwErrno(int error, const char *what, const QString &path)
{
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.toStdString());
}

core::PlatformException typeChanged()
{
    return core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("文件夹中的文件类型已发生变化。"));
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// -1 with errno ENOSYS where the kernel or a sandbox does not offer openat2.
int openBeneath(int folder, const char *relative)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk; the walk may simply be repeated.
        if (fd >= 0 || errno != EAGAIN)
            return static_cast<int>(fd);
    }
    return -1;
#else
    (void)folder;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

std::int64_t nanoseconds(const struct timespec &time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

} // namespace

Zip64FileStamp Zip64FileStamp::of(const struct stat &info)
{
    Zip64FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.sizeBytes = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNanoseconds = nanoseconds(info.st_mtim);
    stamp.changedNanoseconds = nanoseconds(info.st_ctim);
    return stamp;
}

Zip64FileModifiedException::Zip64FileModifiedException(const QString &path)
    : core::AppError(QStringLiteral("文件在打包期间被修改：%1").arg(path))
{
}

// --- folder files ---------------------------------------------------------------------------

Zip64FolderFiles::Zip64FolderFiles(QString folderPath) : _folderPath(std::move(folderPath))
{
    _fd = ::open(QFile::encodeName(_folderPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0)
        throwErrno(errno, "open", _folderPath);
    struct stat info {};
    if (::fstat(_fd, &info) != 0) {
        const int error = errno;
        ::close(_fd);
        _fd = -1;
        throwErrno(error, "stat", _folderPath);
    }
    _device = static_cast<std::uint64_t>(info.st_dev);
    _inode = static_cast<std::uint64_t>(info.st_ino);
}

Zip64FolderFiles::~Zip64FolderFiles()
{
    if (_fd >= 0)
        ::close(_fd);
}

int Zip64FolderFiles::openByComponents(const QByteArray &relative, const QString &item) const
{
    Descriptor current;
    int at = _fd;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = relative.indexOf('/', start);
        const bool last = slash < 0;
        const QByteArray name = relative.mid(start, last ? -1 : slash - start);
        if (name.isEmpty() || name == "." || name == "..")
            throw typeChanged();
        const int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH | O_DIRECTORY);
        const int next = ::openat(at, name.constData(), flags);
        if (next < 0) {
            const int error = errno;
            struct stat info {};
            if ((error == ENOTDIR || error == ELOOP) &&
                ::fstatat(at, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                throw typeChanged();
            throwErrno(error, "open", item);
        }
        if (current.fd >= 0)
            ::close(current.fd);
        current.fd = next;
        at = next;
        if (last)
            return current.release();
        start = slash + 1;
    }
}

int Zip64FolderFiles::openRegularFile(const QString &relativePath) const
{
    const QByteArray relative = QFile::encodeName(relativePath);
    const QString item = _folderPath + QLatin1Char('/') + relativePath;
    Descriptor member;
    member.fd = openBeneath(_fd, relative.constData());
    if (member.fd < 0) {
        const int error = errno;
        // A link anywhere on the way, or a way out of the folder.
        if (error == ELOOP || error == EXDEV)
            throw typeChanged();
        if (error == ENOSYS || error == EPERM || error == E2BIG || error == EAGAIN)
            member.fd = openByComponents(relative, item);
        else
            throwErrno(error, "open", item);
    }
    struct stat info {};
    if (::fstat(member.fd, &info) != 0)
        throwErrno(errno, "stat", item);
    if (!S_ISREG(info.st_mode))
        throw typeChanged();
    // Opened without blocking so that a fifo put in its place could not hold the walk; a regular
    // file reads the same either way.
    const int flags = ::fcntl(member.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(member.fd, F_SETFL, flags & ~O_NONBLOCK);
    return member.release();
}

// --- chunk stream ---------------------------------------------------------------------------

Zip64FileChunkStream::Zip64FileChunkStream(const QString &path, QByteArray &buffer) : _path(path), _buffer(&buffer)
{
    if (_buffer->isEmpty())
        _buffer->resize(kChunkSize);
    const QByteArray native = QFile::encodeName(path);
    _fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        throwErrno(errno, "open", path);
    ::posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Zip64FileChunkStream::Zip64FileChunkStream(int fd, QString path, QByteArray &buffer)
    : _path(std::move(path)), _fd(fd), _buffer(&buffer)
{
    if (_buffer->isEmpty())
        _buffer->resize(kChunkSize);
}

Zip64FileChunkStream::~Zip64FileChunkStream() { cancel(); }

Zip64FileStamp Zip64FileChunkStream::stamp() const
{
    struct stat info {};
    if (_fd < 0 || ::fstat(_fd, &info) != 0)
        throwErrno(_fd < 0 ? EBADF : errno, "stat", _path);
    return Zip64FileStamp::of(info);
}

bool Zip64FileChunkStream::next(QByteArrayView &chunk)
{
    if (_fd < 0)
        return false;
    for (;;) {
        const ssize_t n = ::read(_fd, _buffer->data(), static_cast<size_t>(_buffer->size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno(errno, "read", _path);
        }
        if (n == 0) {
            if (_expected) {
                const Zip64FileStamp now = stamp();
                if (now.sizeBytes != _expected->sizeBytes ||
                    now.modifiedNanoseconds != _expected->modifiedNanoseconds ||
                    now.changedNanoseconds != _expected->changedNanoseconds)
                    throw Zip64FileModifiedException(_path);
            }
            return false;
        }
        chunk = QByteArrayView(_buffer->constData(), n);
        return true;
    }
}

void Zip64FileChunkStream::cancel()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

} // namespace wendro::lan_share
