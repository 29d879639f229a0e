/*
 * Carries messages over a connected socket as frames of a 4-byte length, AES-256-GCM text and a
 * 16-byte tag. Sending seals and writes a piece at a time; receiving opens pieces in place and
 * returns normally only after the tag has been checked. Each direction has its own cipher context
 * and frame counter, so both ends must process the frames in the same order. Waits inside send and
 * receive share one progress tally under a mutex, to which work other than traffic can add credit,
 * and a link that falls short of it ends with an exception.
 */
#include "sealed_stream.h"

#include "mapped_source.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace wend {

namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kPiece = kSealedPiece;

// Four zero bytes, then the counter in little endian: counter 258 gives 00 00 00 00 02 01 and six
// zeros. GCM loses its protection when a nonce repeats under one key, so a counter value may serve
// only one text that leaves this side.
void nonceFor(std::uint64_t counter, std::uint8_t nonce[12])
{
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The key must hold 32 bytes, since the cipher reads that many without being told a length. No
// nonce is given here; each frame sets its own and keeps the key already loaded.
EVP_CIPHER_CTX *cipherFor(const Bytes &key, bool seal)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const int ok = seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                        : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (!ctx || ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("the session cipher cannot be set up");
    }
    return ctx;
}

// One piece sealed into `out`; run through readsMapped when `in` is mapped.
struct SealPiece {
    EVP_CIPHER_CTX *ctx;
    std::uint8_t *out;
    const std::uint8_t *in;
    int size;
    // Filled in by sealPiece; the initial zeros read as failure until it has run.
    int written = 0;
    int ok = 0;
};

// Has the plain function-and-context form that readsMapped takes, so the outcome goes into the
// structure.
void sealPiece(void *context)
{
    auto *p = static_cast<SealPiece *>(context);
    p->ok = EVP_EncryptUpdate(p->ctx, p->out, &p->written, p->in, p->size);
}

} // namespace

// Owns the descriptor from here on, even when construction fails: no destructor runs for a
// half-built object, so the catch block closes it.
SealedStream::SealedStream(int fd, const SessionKeys &keys)
    : _fd(fd), _sendCounter(keys.sendCounter), _receiveCounter(keys.receiveCounter)
{
    try {
        // Non-blocking, so that a stop request never hangs on a full pipe.
        if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("cannot make the wake-up pipe: ") + std::strerror(errno));
        _seal = cipherFor(keys.sendKey, true);
        _open = cipherFor(keys.receiveKey, false);
    } catch (...) {
        // The opening context is made last, so nothing of it can exist here. Freeing a null
        // context does nothing.
        EVP_CIPHER_CTX_free(_seal);
        ::close(_fd);
        if (_wake[0] >= 0) {
            ::close(_wake[0]);
            ::close(_wake[1]);
        }
        throw;
    }
}

SealedStream::~SealedStream()
{
    EVP_CIPHER_CTX_free(_seal);
    EVP_CIPHER_CTX_free(_open);
    ::close(_fd);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

// The waits look at the pipe but do not empty it, so one byte ends the current wakeable wait and
// those after it. A failed write on a full pipe does no harm, because the pipe is readable
// already.
void SealedStream::shutdownReceive()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake[1], &byte, 1);
}

// Waits for sending do not watch the pipe, so it takes the socket shutdown to end them. The pipe
// in turn stops a reader even while received data is still queued.
void SealedStream::shutdownBoth()
{
    ::shutdown(_fd, SHUT_RDWR);
    shutdownReceive();
}

// Ends the sending side, then reads and discards until the peer closes, an error occurs or the
// time is up. Closing a socket with unread input can send a reset, which may cost the peer data it
// has not read yet.
void SealedStream::closeGracefully(int timeoutMs)
{
    ::shutdown(_fd, SHUT_WR);
    std::uint8_t scratch[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed each round, so a peer that keeps sending cannot stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::recv(_fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    ::shutdown(_fd, SHUT_RDWR);
}

// A window of zero turns progress tracking off. The last byte is stamped in waited time rather
// than clock time, to match the comparison in waitFor.
void SealedStream::noteProgress(std::size_t bytes)
{
    if (_progressWindow.count() == 0)
        return;
    std::lock_guard lock(_progress.mutex);
    _progress.moved += bytes;
    _progress.lastByte = _progress.waitedNow(Clock::now());
}

// Turns time into bytes at twice the minimum rate, capped at the minimum for one window. With a 10
// s window and a minimum of 1000 bytes, 2 s earn 400 bytes, and 5 s or more earn 1000. Callers
// rule out a zero window first, as it is the divisor.
std::uint64_t SealedStream::creditFor(Clock::duration work) const
{
    const double share = 2.0 * std::chrono::duration<double>(std::max(work, Clock::duration::zero())).count()
                         / std::chrono::duration<double>(_progressWindow).count();
    return static_cast<std::uint64_t>(std::min(share, 1.0) * static_cast<double>(_progressMinBytes));
}

// The first call credits the larger of the held bytes and the time credit, later calls the time
// credit alone. With 5000 bytes held and a time credit of 400, the first call adds 5000 and a
// second one 400.
void SealedStream::creditResume(std::uint64_t held, Clock::duration hashing)
{
    if (_progressWindow.count() == 0)
        return;
    const std::uint64_t forTime = creditFor(hashing);
    std::lock_guard lock(_progress.mutex);
    std::uint64_t credit = forTime;
    if (!_progress.resumeCredited) {
        _progress.resumeCredited = true;
        credit = std::max(credit, held);
    }
    _progress.moved += credit;
}

// Raises the tally but not the time of the last byte, so it helps with the minimum per window and
// not with the silence limit.
void SealedStream::creditWork(std::uint64_t bytes)
{
    if (_progressWindow.count() == 0)
        return;
    std::lock_guard lock(_progress.mutex);
    _progress.moved += bytes;
}

void SealedStream::creditTime(Clock::duration elapsed)
{
    if (_progressWindow.count() == 0)
        return;
    const std::uint64_t credit = creditFor(elapsed);
    std::lock_guard lock(_progress.mutex);
    _progress.moved += credit;
}

// A count rather than a flag, so that overlapping scopes keep the time standing still until the
// last one ends.
SealedStream::OwnWork::OwnWork(SealedStream &stream) : _stream(stream)
{
    std::lock_guard lock(_stream._progress.mutex);
    _stream._progress.update([&p = _stream._progress] { ++p.working; });
}

SealedStream::OwnWork::~OwnWork()
{
    std::lock_guard lock(_stream._progress.mutex);
    _stream._progress.update([&p = _stream._progress] { --p.working; });
}

// Counts the time of one wait for the peer, from its construction to its end.
class SealedStream::Waiting {
public:
    explicit Waiting(Progress &p) : _p(p)
    {
        std::lock_guard lock(_p.mutex);
        // Also a count, since a sender and a receiver may be waiting at the same time.
        _p.update([&p = _p] { ++p.waiting; });
    }
    ~Waiting()
    {
        std::lock_guard lock(_p.mutex);
        _p.update([&p = _p] { --p.waiting; });
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    Progress &_p;
};

// Returns once the socket is ready, which includes an error or hang-up; the recv or send that
// follows finds out which. Throws LinkStalled when a progress limit is broken, and LinkClosed when
// the wait is woken to stop or poll fails.
void SealedStream::waitFor(short events, bool wakeable)
{
    // Stays empty without a progress window, and the poll then has no time limit.
    std::optional<Waiting> waiting;
    if (_progressWindow.count() > 0)
        waiting.emplace(_progress);
    for (;;) {
        int timeoutMs = -1;
        if (waiting) {
            Clock::duration left;
            {
                std::lock_guard lock(_progress.mutex);
                const Clock::duration now = _progress.waitedNow(Clock::now());
                if (now - _progress.lastByte >= _progressWindow)
                    throw LinkStalled("nothing arrived or left for " + std::to_string(_progressWindow.count()) + " ms");
                // The second limit catches a link that trickles. With a 10 s window and a minimum
                // of 1000 bytes, 900 bytes since the window began end the transfer, while 1200
                // open a new window that counts from the present total.
                if (now - _progress.windowStart >= _progressWindow) {
                    const std::uint64_t moved = _progress.moved - _progress.windowMoved;
                    if (moved < _progressMinBytes)
                        throw LinkStalled("only " + std::to_string(moved) + " bytes moved in " + std::to_string(_progressWindow.count())
                                          + " ms");
                    _progress.windowStart = now;
                    _progress.windowMoved = _progress.moved;
                }
                // The nearer of the two deadlines. With a 10 s window begun at 0 s, a last byte at
                // 3 s and the time now 4 s, 6 s are left.
                left = std::min(_progress.lastByte, _progress.windowStart) + _progressWindow - now;
                // While this side works on a step of its own the time stands still: look again
                // now and then instead of at the (unmoving) deadline.
                if (_progress.working > 0)
                    left = std::max<Clock::duration>(left, std::chrono::milliseconds(100));
            }
            // Rounded up so that poll does not return just before the deadline and spin. The cap
            // only makes a long wait look again sooner.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(ms, 1, 60000));
        }
        pollfd fds[2] = {{_fd, events, 0}, {_wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, wakeable ? 2 : 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw LinkClosed(std::string("waiting for the connection failed: ") + std::strerror(errno));
        }
        // A timeout decides nothing by itself; the next round checks the limits against fresh
        // totals.
        if (ready == 0)
            continue;
        // Tested before returning, so a stop wins over data that is ready.
        if (wakeable && fds[1].revents)
            throw LinkClosed("the transfer stopped");
        return;
    }
}

// Returns between 1 and `size` bytes. `size` must not be zero, because recv would then return 0,
// which is read here as the peer closing.
std::size_t SealedStream::readSome(std::uint8_t *data, std::size_t size)
{
    for (;;) {
        waitFor(POLLIN, true);
        const ssize_t n = ::recv(_fd, data, size, MSG_DONTWAIT);
        // Readiness can be false or already used up, so this goes back to waiting.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n > 0) {
            noteProgress(static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw PeerClosed("the connection was closed");
        } else if (errno == ECONNRESET) {
            // A reset is reported like an orderly close, as the peer's doing; other errors become
            // LinkClosed.
            throw PeerClosed(std::string("the connection broke: ") + std::strerror(errno));
        } else if (errno != EINTR) {
            throw LinkClosed(std::string("the connection broke: ") + std::strerror(errno));
        }
    }
}

void SealedStream::readExactly(std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t n = readSome(data, size);
        data += n;
        size -= n;
    }
}

// Tries to send first and waits only when the socket buffer is full. MSG_NOSIGNAL turns a broken
// pipe into EPIPE instead of a signal that could end the process.
void SealedStream::writeAll(const std::uint8_t *data, std::size_t size, bool more)
{
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (size > 0) {
        const ssize_t n = ::send(_fd, data, size, flags);
        if (n >= 0) {
            if (n > 0)
                noteProgress(static_cast<std::size_t>(n));
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A peer that stops reading fills the window; the wait ends at the progress timeout.
            waitFor(POLLOUT, false);
        } else if (errno == ECONNRESET || errno == EPIPE) {
            throw PeerClosed(std::string("the connection broke: ") + std::strerror(errno));
        } else if (errno != EINTR) {
            throw LinkClosed(std::string("the connection broke: ") + std::strerror(errno));
        }
    }
}

void SealedStream::send(const std::uint8_t *message, std::size_t size)
{
    sendFrame(message, size, nullptr, 0);
}

void SealedStream::send(const std::uint8_t *head, std::size_t headSize, const std::uint8_t *body, std::size_t bodySize)
{
    // An unreadable body must be noticed before any byte of its frame is written. With several
    // pieces, earlier ones would be out already and the frame could not be taken back.
    if (bodySize > kPiece)
        throw std::invalid_argument("a mapped body is sealed in one piece");
    sendFrame(head, headSize, body, bodySize);
}

void SealedStream::sendFrame(const std::uint8_t *head, std::size_t headSize, const std::uint8_t *body, std::size_t bodySize)
{
    const std::size_t size = headSize + bodySize;
    // The same limit that receive applies to the length field.
    if (size + kTag > kMaxSealedFrame)
        throw std::runtime_error("message too large for one frame");
    // Counts text and tag but not itself: a 100-byte message has length 116 and takes 120 bytes on
    // the wire.
    const auto length = static_cast<std::uint32_t>(size + kTag);
    // The length, then the text sealed a piece at a time, each piece written while it is still
    // in the cache, the tag after the last one; the socket is told that more follows until the
    // frame is complete, so that the pieces leave in full segments. With a body, the head goes
    // with the body's one piece.
    const std::uint8_t *from = body ? body : head;
    std::size_t left = body ? bodySize : headSize;
    // Leaves room for the length, which goes out with the first piece.
    std::size_t at = 4;
    const std::uint64_t counter = _sendCounter++;
    {
        StageTimer sealing(_times, StageTimes::seal);
        // Sized for the first write, the largest possible one, as it alone carries the length and
        // the head. Later pieces reuse the buffer from its start.
        _out.resize(4 + (body ? headSize : 0) + std::min(left, kPiece) + kTag);
        for (int i = 0; i < 4; ++i)
            _out[i] = static_cast<std::uint8_t>(length >> (8 * i));
        std::uint8_t nonce[12];
        nonceFor(counter, nonce);
        int n = 0;
        // Sets only the nonce, then feeds in the length as authenticated data with no output, so a
        // changed length makes the tag fail at the receiver.
        if (EVP_EncryptInit_ex(_seal, nullptr, nullptr, nullptr, nonce) != 1 || EVP_EncryptUpdate(_seal, nullptr, &n, _out.data(), 4) != 1)
            throw std::runtime_error("encryption failed");
        if (body) {
            if (EVP_EncryptUpdate(_seal, _out.data() + at, &n, head, static_cast<int>(headSize)) != 1
                || static_cast<std::size_t>(n) != headSize)
                throw std::runtime_error("encryption failed");
            at += headSize;
        }
    }
    for (;;) {
        const std::size_t piece = std::min(left, kPiece);
        {
            StageTimer sealing(_times, StageTimes::seal);
            SealPiece sealed{_seal, _out.data() + at, from, static_cast<int>(piece)};
            // An empty message has no piece to seal and is sent as its length and tag alone.
            if (piece > 0) {
                if (!body) {
                    sealPiece(&sealed);
                } else if (!readsMapped(sealPiece, &sealed)) {
                    // Nothing of the frame left: the next one takes its place, and its nonce,
                    // whose text never left this side.
                    _sendCounter = counter;
                    throw FrameDataLost("the data of a frame could not be read");
                }
                if (sealed.ok != 1 || static_cast<std::size_t>(sealed.written) != piece)
                    throw std::runtime_error("encryption failed");
            }
            from += piece;
            left -= piece;
            at += piece;
            if (left == 0) {
                int n = 0;
                // GCM holds no text back, so the final call adds none and the tag can go to the
                // same place.
                if (EVP_EncryptFinal_ex(_seal, _out.data() + at, &n) != 1
                    || EVP_CIPHER_CTX_ctrl(_seal, EVP_CTRL_GCM_GET_TAG, kTag, _out.data() + at) != 1)
                    throw std::runtime_error("encryption failed");
                at += kTag;
            }
        }
        StageTimer sending(_times, StageTimes::send);
        writeAll(_out.data(), at, left > 0);
        // Includes lengths and tags, so that it can be compared with the socket's queue, which
        // holds them too.
        _bytesWritten += at;
        at = 0;
        if (left == 0)
            return;
    }
}

std::uint64_t SealedStream::bytesAcknowledged() const
{
    // What the socket still holds is unsent or not yet acknowledged; unknown counts as nothing.
    int queued = 0;
    if (::ioctl(_fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    const auto held = static_cast<std::uint64_t>(queued);
    // With 5000 bytes written and 1200 queued, 3800 are acknowledged. A frame is added to the
    // total only after each write finishes, so the queue can exceed it for a moment; the test
    // keeps the subtraction from wrapping. Acknowledged means received by the peer's TCP, not read
    // by its program.
    return held >= _bytesWritten ? 0 : _bytesWritten - held;
}

void SealedStream::receive(Buffer &message)
{
    std::uint8_t header[4];
    std::uint32_t length = 0;
    {
        StageTimer receiving(_times, StageTimes::receive);
        readExactly(header, 4);
        // Little endian. The top byte is widened first, because shifting it by 24 as a signed int
        // could overflow.
        length = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
        // Checked before the buffer is sized, as nothing has vouched for the length yet. The lower
        // bound also keeps the subtraction of the tag below from wrapping.
        if (length > kMaxSealedFrame || length < kTag)
            throw WireError("a sealed frame has an impossible length");
        message.resize(length);
    }
    const std::size_t plainSize = length - kTag;
    // Clears the buffer, so that a caller catching the exception finds no unverified text in it.
    const auto forged = [&message] {
        message.clear();
        return AuthenticationFailed("a sealed frame failed authentication");
    };
    {
        StageTimer opening(_times, StageTimes::open);
        std::uint8_t nonce[12];
        // Advances once per frame, in step with the sender's counter; one frame lost or repeated
        // makes the next tag fail.
        nonceFor(_receiveCounter++, nonce);
        int n = 0;
        if (EVP_DecryptInit_ex(_open, nullptr, nullptr, nullptr, nonce) != 1 || EVP_DecryptUpdate(_open, nullptr, &n, header, 4) != 1)
            throw forged();
    }
    // Each piece is opened in place as soon as it arrived, while it is still in the cache; none
    // of the text leaves here before the tag has vouched for all of it.
    for (std::size_t arrived = 0, opened = 0; arrived < length;) {
        {
            StageTimer receiving(_times, StageTimes::receive);
            // Asks for no more than the rest of this frame, so the next one's bytes stay in the
            // socket.
            arrived += readSome(message.data() + arrived, std::min(length - arrived, kPiece));
        }
        // The tag arrives with the text but must not be decrypted. For length 116, once 110 bytes
        // have arrived only the first 100 are opened.
        const std::size_t upTo = std::min(arrived, plainSize);
        if (upTo > opened) {
            StageTimer opening(_times, StageTimes::open);
            int n = 0;
            if (EVP_DecryptUpdate(_open, message.data() + opened, &n, message.data() + opened, static_cast<int>(upTo - opened)) != 1
                || static_cast<std::size_t>(n) != upTo - opened)
                throw forged();
            opened = upTo;
        }
    }
    StageTimer opening(_times, StageTimes::open);
    int n = 0;
    // The tag is handed over after all the text, and the final call compares it; its success is
    // what makes the message valid.
    if (EVP_CIPHER_CTX_ctrl(_open, EVP_CTRL_GCM_SET_TAG, kTag, message.data() + plainSize) != 1
        || EVP_DecryptFinal_ex(_open, message.data() + plainSize, &n) != 1)
        throw forged();
    message.resize(plainSize);
}

namespace {
// About 11 s of silence, or 15 s of unacknowledged data, and the link counts as gone.
constexpr int kKeepAliveIdleSeconds = 5;
// Five idle seconds and three probes two seconds apart make up the 11 s.
constexpr int kKeepAliveIntervalSeconds = 2;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUnacknowledgedTimeoutMs = 15000;
} // namespace

// Moves the connection out of the Asio socket, which is closed whether or not this succeeds. The
// caller owns the returned descriptor.
int takeDescriptor(boost::asio::ip::tcp::socket &socket)
{
    // The duplicate refers to the same connection, so closing the original does not end it.
    const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ignored;
    socket.close(ignored);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot take over the connection: ") + std::strerror(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Switches off the delay for small segments, so a short frame leaves at once; MSG_MORE still
    // joins the pieces of a long one.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A link that goes away without a reset (a cable pulled, Wi-Fi gone) must still end the
    // transfer: keep-alive probes find a silent peer while nothing is in flight, and the user
    // timeout ends a send whose data is never acknowledged.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedTimeoutMs, sizeof kUnacknowledgedTimeoutMs);
    return fd;
}

} // namespace wend
