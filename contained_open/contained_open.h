#pragma once

// A member below a folder's descriptor, reached by a walk that follows no symbolic link, neither
// on the way nor at its end, and never leaves the folder: one openat2 call where the kernel
// offers it, else the same walk one component at a time.

#include <utility>

namespace wendro::contained {

// An owned file descriptor, closed when it goes away.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other._fd, -1));
        return *this;
    }
    int get() const { return _fd; }
    bool open() const { return _fd >= 0; }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// How the member at the end of the walk is opened; the folders on the way are opened O_PATH.
enum class MemberAccess {
    // For reading (O_RDONLY), without blocking so that a fifo put in a file's place cannot hold
    // the open (O_NONBLOCK; see blockAgain), and never as a controlling terminal (O_NOCTTY).
    read,
    // As a location only (O_PATH), to look at what is there.
    location,
};

// Why a walk reached no member.
enum class Refusal {
    none,
    // A symbolic link on the way or at the end, or a way out of the folder.
    link,
    // A component of the relative path that is empty, "." or "..", which the component walk
    // refuses rather than resolve.
    name,
    // Any other failure of the walk (the member is gone, for example); `error` says which.
    system,
};

struct Opened {
    Descriptor fd;
    Refusal refusal = Refusal::none;
    // The error number of the failed call; 0 when the member was opened.
    int error = 0;
};

// Opens `relative` below the folder `folder` (a descriptor of it, O_PATH will do). The walk is
// one openat2 call with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, repeated when a rename elsewhere
// raced it (EAGAIN); where the kernel or a sandbox refuses that call, it is one openat per
// component, none of them followed. Every descriptor is opened O_CLOEXEC.
Opened openBeneath(int folder, const char *relative, MemberAccess access);

// Makes reads of a member opened with MemberAccess::read block again.
void blockAgain(int fd);

// A file opened by its path for reading.
struct OpenedFile {
    Descriptor fd;
    // The error number of the failed call (ELOOP for a link at the end); 0 when it was opened.
    int error = 0;
    // What was opened: the S_IFMT bits of its status (S_IFREG for a regular file).
    unsigned type = 0;
};

// Opens `path` for reading without waiting on what is there: O_NONBLOCK, so that a fifo put in
// a file's place cannot hold the open, and O_NOCTTY; with O_NOFOLLOW unless `followLink`. A
// regular file is made to block again for its reads; anything else is given back as it was
// opened, non-blocking, for the caller to refuse.
OpenedFile openForReading(const char *path, bool followLink);

} // namespace wendro::contained
