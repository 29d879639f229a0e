#include "receive_file_system.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendro::host {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = std::exchange(other._fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (_fd >= 0)
        ::close(_fd);
}

int PosixReceiveFileSystem::fsync(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int PosixReceiveFileSystem::renameNoReplace(int dirFd, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    return ::renameat2(dirFd, source.constData(), dirFd, target.constData(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

std::pair<UniqueFd, int> openChildFolder(int dirFd, const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    const int fd = ::openat(dirFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {UniqueFd(), errno};
    return {UniqueFd(fd), 0};
}

std::pair<UniqueFd, int> openFolderBelow(int dirFd, const QStringList &components)
{
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!current.isValid())
        return {UniqueFd(), errno};
    for (const QString &component : components) {
        auto [next, error] = openChildFolder(current.get(), component);
        if (!next.isValid())
            return {UniqueFd(), error};
        current = std::move(next);
    }
    return {std::move(current), 0};
}

std::pair<UniqueFd, int> openFolderBeneath(const QString &folder, const QStringList &components)
{
    const QByteArray encoded = QFile::encodeName(folder);
    UniqueFd root(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isValid())
        return {UniqueFd(), errno};
    if (components.isEmpty())
        return {std::move(root), 0};
    return openFolderBelow(root.get(), components);
}

std::pair<EntryKind, int> inspectEntry(int dirFd, const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    struct stat info {};
    if (::fstatat(dirFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {EntryKind::Missing, 0};
        return {EntryKind::Missing, errno};
    }
    return {S_ISDIR(info.st_mode) ? EntryKind::Folder : EntryKind::Other, 0};
}

std::pair<QStringList, int> listFolder(int folderFd)
{
    // fdopendir takes over its own descriptor, so hand it a duplicate.
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return {QStringList(), errno};
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        return {QStringList(), error};
    }
    QStringList names;
    errno = 0;
    while (dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        if (::strcmp(n, ".") != 0 && ::strcmp(n, "..") != 0)
            names.append(QFile::decodeName(n));
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0)
        return {QStringList(), readError};
    return {names, 0};
}

namespace {
int removeFolderContent(int folderFd)
{
    auto [names, listError] = listFolder(folderFd);
    if (listError != 0)
        return listError;
    for (const QString &name : names) {
        if (const int error = removeTree(folderFd, name); error != 0)
            return error;
    }
    return 0;
}
} // namespace

int removeTree(int dirFd, const QString &name)
{
    auto [kind, inspectError] = inspectEntry(dirFd, name);
    if (inspectError != 0)
        return inspectError;
    if (kind == EntryKind::Missing)
        return 0;
    const QByteArray encoded = QFile::encodeName(name);
    if (kind == EntryKind::Folder) {
        auto [folder, openError] = openChildFolder(dirFd, name);
        if (!folder.isValid())
            return openError;
        if (const int error = removeFolderContent(folder.get()); error != 0)
            return error;
        return ::unlinkat(dirFd, encoded.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    return ::unlinkat(dirFd, encoded.constData(), 0) == 0 ? 0 : errno;
}

} // namespace wendro::host
