#include "host/platform/folder_members.h"

#include "host/platform/stable_platform_error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace wendro::host {

namespace {

StablePlatformError typeChanged()
{
    return StablePlatformError::fileAccessLost(QStringLiteral("文件夹中的文件类型已发生变化。"));
}

StablePlatformError folderReplaced()
{
    return StablePlatformError::fileAccessLost(QStringLiteral("所选文件夹已被移动或替换。"));
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// -1 with errno ENOSYS where the kernel or a sandbox does not offer openat2.
int openBeneath(int folder, const char *relative)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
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

} // namespace

FolderMembers::FolderMembers(QString folderPath, std::optional<FolderIdentity> picked)
    : _folderPath(std::move(folderPath)), _picked(picked)
{
}

FolderMembers::~FolderMembers()
{
    forgetDirectory();
    if (_fd >= 0)
        ::close(_fd);
}

void FolderMembers::forgetDirectory()
{
    if (_directoryFd >= 0)
        ::close(_directoryFd);
    _directoryFd = -1;
    _directory.clear();
}

int FolderMembers::folderDescriptor()
{
    if (_encodedFolderPath.isEmpty())
        _encodedFolderPath = QFile::encodeName(_folderPath);
    const QByteArray &path = _encodedFolderPath;
    if (_fd < 0) {
        // The picked path itself may be a link to the folder, as when it was scanned.
        const int fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            throw PlatformSystemError::fromErrno(errno, _folderPath);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throw PlatformSystemError::fromErrno(error, _folderPath);
        }
        // The path may have been pointed at another folder since the scan (the folder moved
        // away and a link or another folder put in its place): its files are not the picked ones.
        if (_picked && (static_cast<std::uint64_t>(info.st_dev) != _picked->device ||
                        static_cast<std::uint64_t>(info.st_ino) != _picked->inode)) {
            ::close(fd);
            throw folderReplaced();
        }
        _fd = fd;
        _device = info.st_dev;
        _inode = info.st_ino;
        return _fd;
    }
    // The answered path goes through the folder's path: it must still lead to this folder.
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        throw PlatformSystemError::fromErrno(errno, _folderPath);
    if (info.st_dev != _device || info.st_ino != _inode)
        throw folderReplaced();
    return _fd;
}

QString FolderMembers::itemPath(const QString &relativePath) const
{
    return _folderPath + QLatin1Char('/') + relativePath;
}

int FolderMembers::openByComponents(int folder, const QByteArray &relative, const QString &relativePath)
{
    Descriptor current;
    int at = folder;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = relative.indexOf('/', start);
        const QByteArray name = relative.mid(start, slash < 0 ? -1 : slash - start);
        const bool last = slash < 0;
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        const int next = ::openat(at, name.constData(), flags);
        if (next < 0) {
            const int error = errno;
            struct stat info {};
            if ((error == ENOTDIR || error == ELOOP) &&
                ::fstatat(at, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                throw typeChanged();
            throw PlatformSystemError::fromErrno(error, itemPath(relativePath));
        }
        if (current.fd >= 0)
            ::close(current.fd);
        current.fd = next;
        at = next;
        if (last)
            return std::exchange(current.fd, -1);
        start = slash + 1;
    }
}

int FolderMembers::directoryBeneath(int folder, const QByteArray &directory, const QString &relativePath)
{
    Descriptor opened;
    opened.fd = openBeneath(folder, directory.constData());
    if (opened.fd < 0) {
        const int error = errno;
        // A link anywhere on the way, or a way out of the folder.
        if (error == ELOOP || error == EXDEV)
            throw typeChanged();
        if (error == ENOSYS || error == EPERM || error == E2BIG || error == EAGAIN)
            opened.fd = openByComponents(folder, directory, relativePath);
        else
            throw PlatformSystemError::fromErrno(error, itemPath(relativePath));
    }
    // Opened without following it: a link in the folder's place is a change of type, anything
    // else that is not a folder fails as the walk to the member would.
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0) {
        const int error = errno;
        throw PlatformSystemError::fromErrno(error, itemPath(relativePath));
    }
    if (S_ISLNK(info.st_mode))
        throw typeChanged();
    if (!S_ISDIR(info.st_mode))
        throw PlatformSystemError::fromErrno(ENOTDIR, itemPath(relativePath));
    return std::exchange(opened.fd, -1);
}

struct stat FolderMembers::checkRegularFile(const QString &relativePath, bool folderChecked)
{
    // The directory reached for an earlier file of the same batch serves the files after it;
    // a new batch walks to it again.
    if (!folderChecked)
        forgetDirectory();
    const int folder = folderChecked && _fd >= 0 ? _fd : folderDescriptor();
    const QByteArray relative = QFile::encodeName(relativePath);
    const qsizetype slash = relative.lastIndexOf('/');
    int at = folder;
    if (slash > 0) {
        const QByteArray directory = relative.left(slash);
        if (_directoryFd < 0 || directory != _directory) {
            forgetDirectory();
            _directoryFd = directoryBeneath(folder, directory, relativePath);
            _directory = directory;
        }
        at = _directoryFd;
    }
    // The last name, not followed: a link there is seen as a link, and the name cannot lead out
    // of its directory (a safe relative path has no "." or ".." component).
    struct stat info {};
    if (::fstatat(at, relative.constData() + slash + 1, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        throw PlatformSystemError::fromErrno(error, itemPath(relativePath));
    }
    if (!S_ISREG(info.st_mode))
        throw typeChanged();
    return info;
}

} // namespace wendro::host
