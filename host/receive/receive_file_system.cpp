#include "receive_file_system.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace wendro::host {

int PosixReceiveFileSystem::fsync(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

int PosixReceiveFileSystem::renameNoReplace(int dirFd, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(dirFd, source.constData(), dirFd, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    if (!isNoReplaceUnsupported(error))
        return error;
    struct stat info {};
    if (::fstatat(dirFd, source.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode)) {
        // A hard link is the one exclusive step for files; where the file system has none, the
        // reservation below takes over.
        const int linkError = renameByLink(dirFd, from, to);
        if (linkError == 0 || linkError == EEXIST)
            return linkError;
    }
    if (S_ISDIR(info.st_mode) && losesFolderContentOnRename(dirFd))
        return moveFolderByMembers(dirFd, from, to);
    return renameIntoReservation(dirFd, from, to);
}

bool isNoReplaceUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int renameByLink(int dirFd, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::linkat(dirFd, source.constData(), dirFd, target.constData(), 0) != 0)
        return errno;
    if (::unlinkat(dirFd, source.constData(), 0) == 0)
        return 0;
    // The file would be left under both names; take the new one back so that nothing changed.
    const int error = errno;
    ::unlinkat(dirFd, target.constData(), 0);
    return error;
}

namespace {

// The file system type of the mount that holds `dirFd`, as /proc/self/mountinfo names it
// ("fuse.fusefat", "fuseblk", "ext4"), or empty when it cannot be told.
std::string mountTypeOf(int dirFd)
{
    struct stat info {};
    if (::fstat(dirFd, &info) != 0)
        return {};
    const std::string device = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return {};
    std::string type;
    char *line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, mounts) > 0) {
        // "id parent major:minor root point options [optional fields] - type source options"
        std::string entry(line);
        std::size_t first = entry.find(' ');
        std::size_t second = first == std::string::npos ? first : entry.find(' ', first + 1);
        std::size_t third = second == std::string::npos ? second : entry.find(' ', second + 1);
        if (third == std::string::npos || entry.compare(second + 1, third - second - 1, device) != 0)
            continue;
        const std::size_t separator = entry.find(" - ");
        if (separator == std::string::npos)
            continue;
        const std::size_t end = entry.find(' ', separator + 3);
        type = entry.substr(separator + 3, end == std::string::npos ? std::string::npos : end - separator - 3);
    }
    ::free(line);
    std::fclose(mounts);
    return type;
}

bool sameEntry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` inside `dirFd` is still the reservation `reserved` made, untouched.
bool isReservation(int dirFd, const QByteArray &name, const struct stat &reserved)
{
    struct stat now {};
    if (::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(now, reserved))
        return false;
    return S_ISDIR(now.st_mode) || (S_ISREG(now.st_mode) && now.st_size == 0);
}

void removeReservation(int dirFd, const QByteArray &name, const struct stat &reserved)
{
    if (isReservation(dirFd, name, reserved))
        ::unlinkat(dirFd, name.constData(), S_ISDIR(reserved.st_mode) ? AT_REMOVEDIR : 0);
}

enum class ReservationLease {
    // Held: another program's open of the file for writing waits until it is released, and is
    // seen. Opens for reading (an indexer looking at a new file) neither wait nor count.
    held,
    // The file is open for writing by another program already.
    taken,
    // The file system or the system gives none (leases switched off, a file of another owner).
    unavailable,
};

// A read lease on the reservation just made, open read-only as `fd`. Its break is never
// signalled (the signal would end the process): it is asked for with leaseBroken.
ReservationLease leaseReservation(int fd)
{
    // The break's signal is one ignored by default, and nobody is signalled once the lease holds.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN ? ReservationLease::taken : ReservationLease::unavailable;
    ::fcntl(fd, F_SETOWN, 0);
    return ReservationLease::held;
}

// Whether another program began to open the leased file for writing.
bool leaseBroken(int fd)
{
    return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

} // namespace

bool losesFolderContentOnRename(int dirFd)
{
    // fusefat moves a renamed folder's entry but not what the folder holds, which is then lost.
    return mountTypeOf(dirFd) == "fuse.fusefat";
}

namespace {

// Moves everything inside `fromFd` into the empty folder `toFd`, one file at a time.
int moveContent(int fromFd, int toFd)
{
    auto [names, listError] = listFolder(fromFd);
    if (listError != 0)
        return listError;
    for (const QString &name : names) {
        const QByteArray encoded = QFile::encodeName(name);
        auto [kind, inspectError] = inspectEntry(fromFd, name);
        if (inspectError != 0)
            return inspectError;
        if (kind == EntryKind::Folder) {
            if (::mkdirat(toFd, encoded.constData(), 0700) != 0)
                return errno;
            auto [from, fromError] = openChildFolder(fromFd, name);
            if (!from.open())
                return fromError;
            auto [to, toError] = openChildFolder(toFd, name);
            if (!to.open())
                return toError;
            if (const int error = moveContent(from.get(), to.get()); error != 0)
                return error;
            if (::unlinkat(fromFd, encoded.constData(), AT_REMOVEDIR) != 0)
                return errno;
        } else if (::renameat(fromFd, encoded.constData(), toFd, encoded.constData()) != 0) {
            return errno;
        }
    }
    return 0;
}

} // namespace

int moveFolderByMembers(int dirFd, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The new folder is made exclusively; everything moved into it lands in a folder made here.
    if (::mkdirat(dirFd, target.constData(), 0700) != 0)
        return errno;
    auto [fromFolder, fromError] = openChildFolder(dirFd, from);
    if (!fromFolder.open())
        return ::unlinkat(dirFd, target.constData(), AT_REMOVEDIR), fromError;
    auto [toFolder, toError] = openChildFolder(dirFd, to);
    if (!toFolder.open())
        return toError;
    if (const int error = moveContent(fromFolder.get(), toFolder.get()); error != 0)
        return error;
    return ::unlinkat(dirFd, source.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int renameIntoReservation(int dirFd, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    struct stat moving {};
    if (::fstatat(dirFd, source.constData(), &moving, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    const bool folder = S_ISDIR(moving.st_mode);

    struct stat reserved {};
    if (folder) {
        if (::mkdirat(dirFd, target.constData(), 0700) != 0)
            return errno;
        if (::fstatat(dirFd, target.constData(), &reserved, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
    } else {
        contained::Descriptor fd(
            ::openat(dirFd, target.constData(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.open())
            return errno;
        if (::fstat(fd.get(), &reserved) != 0)
            return errno;
        const ReservationLease lease = leaseReservation(fd.get());
        if (lease == ReservationLease::taken)
            return EEXIST; // another program opened the new file for writing at once: it is that program's now
        if (lease == ReservationLease::held) {
            // While the lease holds, another program's open of the reservation for writing waits
            // for it; one that began is seen here, and the reservation is left to that program.
            if (!isReservation(dirFd, target, reserved) || leaseBroken(fd.get()))
                return EEXIST;
            if (::renameat(dirFd, source.constData(), dirFd, target.constData()) != 0) {
                const int error = errno;
                fd.reset();
                removeReservation(dirFd, target, reserved);
                return error;
            }
            // What is left: an open that found the reservation's name before the rename and
            // reaches the lease only during it (a window of this one call, where the plain
            // reservation below leaves open every write made since the reservation was made).
            // Such a writer waits for the lease, which goes with the descriptor below; the
            // reservation it opens then is the replaced one, which exfat-fuse (libfuse's path
            // layer) keeps under a hidden name while it is open and removes at its last close.
            // Nothing done here can hand that writer another file: the kernel releases the
            // lease before the daemon hears of the close, and the daemon removes the hidden
            // file at its last close under whatever name it was given back meanwhile.
            return 0;
        }
        // Closed before the rename: FUSE file systems keep a replaced file that is still open
        // under a hidden name instead of removing it.
    }

    // Only the reservation made here may be replaced; anything that took its place since stays.
    if (!isReservation(dirFd, target, reserved))
        return EEXIST;
    if (::renameat(dirFd, source.constData(), dirFd, target.constData()) == 0)
        return 0;
    const int error = errno;
    removeReservation(dirFd, target, reserved);
    if (error == ENOTEMPTY)
        return EEXIST; // something was put into the reserved folder: it is not ours any more
    if (!folder || error != EPERM)
        return error;
    // Some file systems (fusefat) never rename a folder over another one, not even an empty one.
    // There a plain rename cannot replace anything: a folder moved onto a file fails with ENOTDIR,
    // onto a folder with that refusal.
    struct stat present {};
    if (::fstatat(dirFd, target.constData(), &present, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (::renameat(dirFd, source.constData(), dirFd, target.constData()) == 0)
        return 0;
    const int plainError = errno;
    return ::fstatat(dirFd, target.constData(), &present, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : plainError;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(::strerror(error));
}

std::pair<contained::Descriptor, int> openChildFolder(int dirFd, const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    const int fd = ::openat(dirFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {contained::Descriptor(), errno};
    return {contained::Descriptor(fd), 0};
}

std::pair<contained::Descriptor, int> openFolderBelow(int dirFd, const QStringList &components)
{
    contained::Descriptor current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!current.open())
        return {contained::Descriptor(), errno};
    for (const QString &component : components) {
        auto [next, error] = openChildFolder(current.get(), component);
        if (!next.open())
            return {contained::Descriptor(), error};
        current = std::move(next);
    }
    return {std::move(current), 0};
}

std::pair<contained::Descriptor, int> openFolderBeneath(const QString &folder, const QStringList &components)
{
    const QByteArray encoded = QFile::encodeName(folder);
    contained::Descriptor root(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.open())
        return {contained::Descriptor(), errno};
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
        if (!folder.open())
            return openError;
        if (const int error = removeFolderContent(folder.get()); error != 0)
            return error;
        return ::unlinkat(dirFd, encoded.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    return ::unlinkat(dirFd, encoded.constData(), 0) == 0 ? 0 : errno;
}

} // namespace wendro::host
