#pragma once

// The secure channel's framing on a plain blocking socket, for the transfer threads: each frame
// is its length (u32, little-endian), the AES-256-GCM ciphertext and the 16-byte tag, with the
// length as additional data and the per-direction counter as nonce. Sending and receiving may
// run on two threads at once; each direction on one thread at a time.
#include "secure_channel.h"
#include "transfer_stages.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>

#include <stdexcept>
#include <utility>
#include <vector>

namespace wend {

// A byte buffer whose growth leaves the new bytes uninitialised: data buffers are filled by
// read, recv or the cipher right away, so zeroing a megabyte first would only cost time.
template<typename T>
struct UninitializedAllocator : std::allocator<T> {
    template<typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template<typename U>
    UninitializedAllocator(const UninitializedAllocator<U> &) noexcept
    {
    }
    template<typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void *>(p)) U;
        else
            ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Buffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// The connection ended or broke.
class LinkClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection is still open, but no byte has moved either way for longer than the progress
// timeout.
class LinkStalled : public LinkClosed {
public:
    using LinkClosed::LinkClosed;
};

class SealedStream {
public:
    // Takes ownership of the blocking socket descriptor.
    SealedStream(int fd, const SessionKeys &keys);
    ~SealedStream();
    SealedStream(const SealedStream &) = delete;
    SealedStream &operator=(const SealedStream &) = delete;

    // Seals `message` (its first byte is the message type) and writes the frame.
    void send(const std::uint8_t *message, std::size_t size);
    void send(const Bytes &message) { send(message.data(), message.size()); }
    void send(const Buffer &message) { send(message.data(), message.size()); }
    // Reads and opens the next frame into `message`, in place (its capacity is reused, so a
    // buffer handed back and forth costs no fresh memory); LinkClosed at the end,
    // AuthenticationFailed when forged.
    void receive(Buffer &message);
    Buffer receive()
    {
        Buffer message;
        receive(message);
        return message;
    }
    // Where the time of sealing, sending, receiving and opening goes; set before the first frame.
    void setStageTimes(StageTimes *times) { _times = times; }
    // How long a receive or send may wait while no byte moves in either direction; past it the
    // wait fails with LinkStalled. Zero (the default) waits for ever. Set before the first frame.
    void setProgressTimeout(std::chrono::milliseconds timeout) { _progressTimeout = timeout; }

    // Wakes a blocked receive, and makes every later one fail, without touching the connection;
    // callable from any thread.
    void shutdownReceive();
    // Ends the connection both ways at once; callable from any thread.
    void shutdownBoth();
    // Ends the sending direction and discards what still arrives until the peer closes too (or
    // the time is up), so that closing never resets a connection whose last message is unread.
    void closeGracefully(int timeoutMs);

private:
    void readExactly(std::uint8_t *data, std::size_t size);
    void writeAll(const std::uint8_t *data, std::size_t size);
    // Waits until the socket is ready for `events` or the wake-up pipe (when `wakeable`) fires;
    // throws LinkStalled once the progress timeout has passed since `waitStart` and since the
    // last byte moved.
    void waitFor(short events, bool wakeable, std::chrono::steady_clock::time_point waitStart);
    void noteProgress();

    int _fd;
    int _wake[2] = {-1, -1};
    EVP_CIPHER_CTX *_seal = nullptr;
    EVP_CIPHER_CTX *_open = nullptr;
    std::uint64_t _sendCounter;
    std::uint64_t _receiveCounter;
    Buffer _out;
    StageTimes *_times = nullptr;
    std::chrono::milliseconds _progressTimeout{0};
    // When a byte last moved in either direction (steady clock, nanoseconds).
    std::atomic<std::int64_t> _lastProgress{0};
};

// A blocking descriptor of its own for an established asio socket, which is then closed.
int takeDescriptor(boost::asio::ip::tcp::socket &socket);

} // namespace wend
