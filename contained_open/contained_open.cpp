/*
 * Opens files so that neither a fifo nor a raced rename leaves the caller waiting. openBeneath
 * tries the whole walk in openWhole and turns to openByComponents when errno says that call cannot
 * serve. Both take the member's flags from memberFlags, so it is opened alike either way.
 * openForReading stands apart: it opens one path and reports the type found.
 */
#include "contained_open/contained_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendro::contained {

namespace {

int memberFlags(MemberAccess access)
{
    return access == MemberAccess::read ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH;
}

Opened refused(Refusal refusal, int error)
{
    Opened opened;
    opened.refusal = refusal;
    opened.error = error;
    return opened;
}

// The whole walk in one call; -1 with errno ENOSYS where the kernel or a sandbox does not offer
// openat2.
int openWhole(int folder, const char *relative, MemberAccess access)
{
#ifdef SYS_openat2
    // The braces zero the whole structure: openat2 rejects a non-zero mode when no file is to be
    // created.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(memberFlags(access) | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long fd = ::syscall(SYS_openat2, folder, relative, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk; the walk may simply be repeated.
        if (fd >= 0 || errno != EAGAIN)
            return static_cast<int>(fd);
    }
    // After three EAGAINs errno still holds EAGAIN, which sends openBeneath to the component walk.
    return -1;
#else
    (void)folder;
    (void)relative;
    (void)access;
    errno = ENOSYS;
    return -1;
#endif
}

// The same walk one component at a time, none of them followed.
Opened openByComponents(int folder, std::string_view relative, MemberAccess access)
{
    // Owns the folder opened last, while `at` only borrows; the caller's `folder` is therefore
    // never closed here.
    Descriptor current;
    int at = folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(start, last ? std::string_view::npos : slash - start));
        // "a/b" gives "a", then "b"; "/a", "a//b", "a/" and "" each come to an empty name and stop
        // here.
        if (name.empty() || name == "." || name == "..")
            return refused(Refusal::name, EINVAL);
        const int flags = O_NOFOLLOW | O_CLOEXEC | (last ? memberFlags(access) : O_PATH | O_DIRECTORY);
        const int next = ::openat(at, name.c_str(), flags);
        if (next < 0) {
            // Saved first, since fstatat may overwrite errno.
            const int error = errno;
            struct stat info {};
            // O_DIRECTORY gives ENOTDIR for a link and for a plain file alike; looking at the
            // entry itself tells them apart.
            if ((error == ENOTDIR || error == ELOOP) && ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode))
                return refused(Refusal::link, error);
            return refused(Refusal::system, error);
        }
        // Closes the parent folder only now that openat has used it.
        current.reset(next);
        at = next;
        if (last) {
            Opened opened;
            opened.fd = std::move(current);
            return opened;
        }
        start = slash + 1;
    }
}

} // namespace

void Descriptor::reset(int fd)
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = fd;
}

Opened openBeneath(int folder, const char *relative, MemberAccess access)
{
    const int fd = openWhole(folder, relative, access);
    if (fd >= 0) {
        Opened opened;
        opened.fd.reset(fd);
        return opened;
    }
    const int error = errno;
    // A link anywhere on the way, or a way out of the folder.
    if (error == ELOOP || error == EXDEV)
        return refused(Refusal::link, error);
    // EPERM can come from a sandbox's filter, E2BIG from a kernel that does not know this
    // structure's size.
    if (error == ENOSYS || error == EPERM || error == E2BIG || error == EAGAIN)
        return openByComponents(folder, relative, access);
    return refused(Refusal::system, error);
}

void blockAgain(int fd)
{
    // F_SETFL replaces the status flags, so the present ones are read and only O_NONBLOCK is
    // cleared.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

OpenedFile openForReading(const char *path, bool followLink)
{
    OpenedFile opened;
    // O_NOFOLLOW concerns the last component only; links earlier in `path` are followed either
    // way.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    opened.fd.reset(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Taken before reset, whose close may change errno.
        opened.error = errno;
        opened.fd.reset();
        return opened;
    }
    // Read from the descriptor, so it describes the file opened even if the path now names
    // another.
    opened.type = info.st_mode & S_IFMT;
    if (S_ISREG(info.st_mode))
        blockAgain(fd);
    return opened;
}

} // namespace wendro::contained
