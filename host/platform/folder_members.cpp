#include "host/platform/folder_members.h"

#include "host/platform/stable_platform_error.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace

FolderMembers::FolderMembers(QString folderPath, std::optional<FolderIdentity> picked)
    : _folderPath(std::move(folderPath)), _picked(picked)
{
}

void FolderMembers::forgetDirectory()
{
    _directoryFd.reset();
    _directory.clear();
}

int FolderMembers::folderDescriptor()
{
    if (_encodedFolderPath.isEmpty())
        _encodedFolderPath = QFile::encodeName(_folderPath);
    const QByteArray &path = _encodedFolderPath;
    if (!_fd.open()) {
        // The picked path itself may be a link to the folder, as when it was scanned.
        contained::Descriptor folder(::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.open())
            throw PlatformSystemError::fromErrno(errno, _folderPath);
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0)
            throw PlatformSystemError::fromErrno(errno, _folderPath);
        // The path may have been pointed at another folder since the scan (the folder moved
        // away and a link or another folder put in its place): its files are not the picked ones.
        if (_picked && (static_cast<std::uint64_t>(info.st_dev) != _picked->device ||
                        static_cast<std::uint64_t>(info.st_ino) != _picked->inode))
            throw folderReplaced();
        _fd = std::move(folder);
        _device = info.st_dev;
        _inode = info.st_ino;
        return _fd.get();
    }
    // The answered path goes through the folder's path: it must still lead to this folder.
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        throw PlatformSystemError::fromErrno(errno, _folderPath);
    if (info.st_dev != _device || info.st_ino != _inode)
        throw folderReplaced();
    return _fd.get();
}

QString FolderMembers::itemPath(const QString &relativePath) const
{
    return _folderPath + QLatin1Char('/') + relativePath;
}

int FolderMembers::directoryBeneath(int folder, const QByteArray &directory, const QString &relativePath)
{
    contained::Opened opened = contained::openBeneath(folder, directory.constData(), contained::MemberAccess::location);
    // A link anywhere on the way, or a way out of the folder (a safe relative path has no name
    // that leads out of it).
    if (opened.refusal == contained::Refusal::link || opened.refusal == contained::Refusal::name)
        throw typeChanged();
    if (opened.refusal == contained::Refusal::system)
        throw PlatformSystemError::fromErrno(opened.error, itemPath(relativePath));
    // Opened without following it: a link in the folder's place is a change of type, anything
    // else that is not a folder fails as the walk to the member would.
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) {
        const int error = errno;
        throw PlatformSystemError::fromErrno(error, itemPath(relativePath));
    }
    if (S_ISLNK(info.st_mode))
        throw typeChanged();
    if (!S_ISDIR(info.st_mode))
        throw PlatformSystemError::fromErrno(ENOTDIR, itemPath(relativePath));
    return opened.fd.release();
}

struct stat FolderMembers::checkRegularFile(const QString &relativePath, bool folderChecked)
{
    // The directory reached for an earlier file of the same batch serves the files after it;
    // a new batch walks to it again.
    if (!folderChecked)
        forgetDirectory();
    const int folder = folderChecked && _fd.open() ? _fd.get() : folderDescriptor();
    const QByteArray relative = QFile::encodeName(relativePath);
    const qsizetype slash = relative.lastIndexOf('/');
    int at = folder;
    if (slash > 0) {
        const QByteArray directory = relative.left(slash);
        if (!_directoryFd.open() || directory != _directory) {
            forgetDirectory();
            _directoryFd.reset(directoryBeneath(folder, directory, relativePath));
            _directory = directory;
        }
        at = _directoryFd.get();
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
