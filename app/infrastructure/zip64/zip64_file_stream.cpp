#include "zip64_file_stream.h"

#include "contained_open/contained_open.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
    _fd.reset(::open(QFile::encodeName(_folderPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_fd.open())
        throwErrno(errno, "open", _folderPath);
    struct stat info {};
    if (::fstat(_fd.get(), &info) != 0)
        throwErrno(errno, "stat", _folderPath);
    _device = static_cast<std::uint64_t>(info.st_dev);
    _inode = static_cast<std::uint64_t>(info.st_ino);
}

int Zip64FolderFiles::openRegularFile(const QString &relativePath) const
{
    const QByteArray relative = QFile::encodeName(relativePath);
    const QString item = _folderPath + QLatin1Char('/') + relativePath;
    contained::Opened opened = contained::openBeneath(_fd.get(), relative.constData(), contained::MemberAccess::read);
    // A link anywhere on the way, a way out of the folder, or a name that would lead out of it.
    if (opened.refusal == contained::Refusal::link || opened.refusal == contained::Refusal::name)
        throw typeChanged();
    if (opened.refusal == contained::Refusal::system)
        throwErrno(opened.error, "open", item);
    contained::Descriptor member = std::move(opened.fd);
    struct stat info {};
    if (::fstat(member.get(), &info) != 0)
        throwErrno(errno, "stat", item);
    if (!S_ISREG(info.st_mode))
        throw typeChanged();
    // Opened without blocking so that a fifo put in its place could not hold the walk; a regular
    // file reads the same either way.
    contained::blockAgain(member.get());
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
