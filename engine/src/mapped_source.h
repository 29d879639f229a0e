#pragma once

// A source file read through a memory map instead of read(): the hash and the cipher take the
// page cache's pages themselves, so no copy of the data is made on the way to the socket.
// Touching a mapped page the file no longer has (it was truncated meanwhile, or its drive
// failed to read it) raises SIGBUS; readsMapped turns that into a result for the one thread
// that touched it, instead of the end of the process.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wend {

// One part of a file mapped read-only; unmapped when the last holder lets it go.
class MappedWindow {
public:
    // `length` bytes of `fd` from `offset` (a multiple of the page size) on; nullptr when the
    // file cannot be mapped (a file system without maps, or no address space left).
    static std::shared_ptr<const MappedWindow> map(int fd, std::uint64_t offset, std::size_t length);
    ~MappedWindow();
    MappedWindow(const MappedWindow &) = delete;
    MappedWindow &operator=(const MappedWindow &) = delete;

    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(_base); }
    std::size_t size() const { return _length; }

private:
    MappedWindow(void *base, std::size_t length) : _base(base), _length(length) {}

    void *_base;
    std::size_t _length;
};

// Runs `work(context)`, which reads mapped memory; false when a page it touched is gone (SIGBUS),
// in which case `work` was cut short where it stood. `work` must not leave anything to undo
// (a lock held, an object under construction) at any point where it reads mapped memory: it is
// left without unwinding.
bool readsMapped(void (*work)(void *), void *context);

} // namespace wend
