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
#include <mutex>

#include <stdexcept>
#include <utility>
#include <vector>

namespace wend {

// A frame is sealed and written, and read and opened, this many bytes at a time: each piece is
// still in the core's cache when the cipher or the socket takes it, where a whole frame (a
// megabyte of plain text, a megabyte sealed and the socket's own copy) would not fit.
inline constexpr std::size_t kSealedPiece = 256 * 1024;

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

// The data a frame was to carry could not be read (its mapped file lost the pages, see
// readsMapped); nothing of that frame was written, so the stream can still carry a message.
class FrameDataLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The other side's system ended the connection (it closed, or reset it): its program went away,
// where a lost link would have left the connection open and silent.
class PeerClosed : public LinkClosed {
public:
    using LinkClosed::LinkClosed;
};

// The connection is still open, but while this side waited for its peer fewer bytes moved
// either way than the progress deadline asks for.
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
    // Seals `head` (a few bytes, the message's type first) followed by `body`, read from a mapped
    // file, as one message. A body of at most kSealedPiece bytes is read whole before any of its
    // frame is written: FrameDataLost when it cannot be, with nothing written.
    void send(const std::uint8_t *head, std::size_t headSize, const std::uint8_t *body, std::size_t bodySize);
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
    // The progress deadline: in every `window` of time this side spends waiting for its peer
    // (to read, or to take what it writes) at least `minBytes` must move, counted both ways,
    // and no stretch of that waiting may pass without a byte; otherwise the wait fails with
    // LinkStalled. A zero window (the default) waits for ever. Set before the first frame.
    void setProgressDeadline(std::chrono::milliseconds window, std::uint64_t minBytes)
    {
        _progressWindow = window;
        _progressMinBytes = minBytes;
    }

    // Bytes of frames written so far, and of those the bytes that the receiving device has
    // acknowledged (the socket's send queue no longer holds them). Only the sending thread
    // writes; either is read from the sending thread.
    std::uint64_t bytesWritten() const { return _bytesWritten; }
    std::uint64_t bytesAcknowledged() const;

    // Counts a resume's held bytes as moved: both sides hash them instead of sending them, which
    // is the transfer's progress as much as sending them would be. Only the transfer's first
    // resume point is credited with its bytes; every later one with the time this side's own
    // `hashing` took, twice over (the peer hashes the same bytes), as a share of the window's
    // minimum. So a resume of many small held files buys no more than the little time their
    // hashing takes, and a peer cannot pace a file per window on credit alone.
    void creditResume(std::uint64_t held, std::chrono::steady_clock::duration hashing);
    // Counts `bytes` of the peer's own work (what its work report says it finished since its
    // last one) as moved: a peer that writes to a slow drive, commits or hashes is working on the
    // transfer, not stalling it. The caller bounds what a peer can claim.
    void creditWork(std::uint64_t bytes);
    // Counts `elapsed` of the peer's waiting on one step of its own work (what its work reports
    // say while the step goes on) as moved, at twice the minimum rate and at most one window's
    // minimum at a time. The caller bounds how much time a peer can claim.
    void creditTime(std::chrono::steady_clock::duration elapsed);

    // While held, time this side spends on one step of its own work (a flush of what arrived,
    // its host's commit of it) is not counted against its peer, although a thread of this side
    // waits for the peer meanwhile. The step itself is bounded by whoever runs it.
    class OwnWork {
    public:
        explicit OwnWork(SealedStream &stream);
        ~OwnWork();
        OwnWork(const OwnWork &) = delete;
        OwnWork &operator=(const OwnWork &) = delete;

    private:
        SealedStream &_stream;
    };

    // Wakes a blocked receive, and makes every later one fail, without touching the connection;
    // callable from any thread.
    void shutdownReceive();
    // Ends the connection both ways at once; callable from any thread.
    void shutdownBoth();
    // Ends the sending direction and discards what still arrives until the peer closes too (or
    // the time is up), so that closing never resets a connection whose last message is unread.
    void closeGracefully(int timeoutMs);

private:
    void sendFrame(const std::uint8_t *head, std::size_t headSize, const std::uint8_t *body, std::size_t bodySize);
    // Reads what has arrived, at least one byte and at most `size`.
    std::size_t readSome(std::uint8_t *data, std::size_t size);
    void readExactly(std::uint8_t *data, std::size_t size);
    // With `more`, the socket holds back a partial segment for what the caller writes next.
    void writeAll(const std::uint8_t *data, std::size_t size, bool more = false);
    // Waits until the socket is ready for `events` or the wake-up pipe (when `wakeable`) fires;
    // throws LinkStalled when the progress deadline has passed.
    void waitFor(short events, bool wakeable);
    void noteProgress(std::size_t bytes);
    // What `work` of time counts for: twice its share of the window's minimum, at most the minimum.
    std::uint64_t creditFor(std::chrono::steady_clock::duration work) const;

    using Clock = std::chrono::steady_clock;
    // The progress deadline's account, shared by the sending and the receiving thread. Time
    // counts only while at least one of them waits for the peer, so that this side's own work
    // (a slow disk, a full queue) is never held against the peer.
    struct Progress {
        std::mutex mutex;
        int waiting = 0;           // threads waiting for the peer now
        int working = 0;           // steps of this side's own work going on now (OwnWork)
        Clock::time_point since;   // when the current stretch of waiting began
        Clock::duration waited{};  // waiting before that stretch
        std::uint64_t moved = 0;   // bytes moved either way
        Clock::duration lastByte{};    // the waiting time when the last byte moved
        Clock::duration windowStart{}; // the waiting time when the current window began
        std::uint64_t windowMoved = 0; // bytes moved before the current window
        bool resumeCredited = false;   // the first resume point's held bytes were counted

        // Whether time counts now: a thread waits for the peer and this side does no work of its own.
        bool counting() const { return waiting > 0 && working == 0; }
        Clock::duration waitedNow(Clock::time_point now) const { return waited + (counting() ? now - since : Clock::duration{}); }
        // Changes what `counting` depends on through `change`, keeping the time counted so far.
        template<typename Change>
        void update(Change change)
        {
            const Clock::time_point now = Clock::now();
            if (counting())
                waited += now - since;
            change();
            if (counting())
                since = now;
        }
    };
    class Waiting;

    int _fd;
    int _wake[2] = {-1, -1};
    EVP_CIPHER_CTX *_seal = nullptr;
    EVP_CIPHER_CTX *_open = nullptr;
    std::uint64_t _sendCounter;
    std::uint64_t _receiveCounter;
    std::uint64_t _bytesWritten = 0;
    Buffer _out;
    StageTimes *_times = nullptr;
    std::chrono::milliseconds _progressWindow{0};
    std::uint64_t _progressMinBytes = 0;
    Progress _progress;
};

// A blocking descriptor of its own for an established asio socket, which is then closed.
int takeDescriptor(boost::asio::ip::tcp::socket &socket);

} // namespace wend
