#include "transfer_worker.h"

#include "engines.h"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace wend {

namespace {

using namespace std::chrono_literals;

// Hashes one buffer on its own thread while the caller writes the same buffer to disk, so the
// receiving side's digest of what it wrote costs no time of its own. One job at a time; the
// caller waits for it before touching the hasher or the buffer again.
class OverlappedHasher {
public:
    OverlappedHasher() : _thread([this] { run(); }) {}
    ~OverlappedHasher()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    OverlappedHasher(const OverlappedHasher &) = delete;
    OverlappedHasher &operator=(const OverlappedHasher &) = delete;

    void begin(Blake3 &hasher, const std::uint8_t *data, std::size_t size)
    {
        {
            std::lock_guard lock(_mutex);
            _hasher = &hasher;
            _data = data;
            _size = size;
            _pending = true;
        }
        _wake.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(_mutex);
        _done.wait(lock, [this] { return !_pending; });
    }

private:
    void run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _pending || _stop; });
            if (!_pending)
                return;
            Blake3 *hasher = _hasher;
            const std::uint8_t *data = _data;
            const std::size_t size = _size;
            lock.unlock();
            hasher->update(data, size);
            lock.lock();
            _pending = false;
            _done.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _done;
    Blake3 *_hasher = nullptr;
    const std::uint8_t *_data = nullptr;
    std::size_t _size = 0;
    bool _pending = false;
    bool _stop = false;
    std::thread _thread;
};

// Waits for the hashing job on every way out of the scope that started it.
struct HashJobWait {
    OverlappedHasher &hasher;
    ~HashJobWait() { hasher.wait(); }
};

constexpr std::size_t kSendQueueDepth = 8;
constexpr std::size_t kReceiveQueueDepth = 8;
constexpr auto kPlatformAnswerDeadline = 120s;
constexpr int kLingerMs = 2000;

// A platform operation that the host (or the application) refused.
struct PlatformFailure : std::runtime_error {
    PlatformFailure(StableErrorCode c, bool r, const std::string &m) : std::runtime_error(m), code(c), retryable(r) {}
    StableErrorCode code;
    bool retryable;
};

// A transfer rule broken by either side: code, retryable flag and text.
struct TransferFailure : std::runtime_error {
    TransferFailure(StableErrorCode c, bool r, const std::string &m) : std::runtime_error(m), code(c), retryable(r) {}
    StableErrorCode code;
    bool retryable;
};

// Every running worker, for the shutdown hook. Never destroyed: threads may still look at it while
// the process exits.
std::mutex &gRegistryMutex = *new std::mutex;
std::vector<std::shared_ptr<TransferWorker>> &gRegistry = *new std::vector<std::shared_ptr<TransferWorker>>;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : _fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }
    bool open() const { return _fd >= 0; }
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t readUpTo(int fd, std::uint8_t *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TransferFailure(StableErrorCode::io, true, errnoText("reading the source failed"));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TransferFailure(StableErrorCode::io, true, errnoText("writing the received file failed"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

Bytes message(MessageType type)
{
    return Bytes{static_cast<std::uint8_t>(type)};
}

void putDigest(WireWriter &w, const Digest &digest)
{
    w.raw(digest.data(), digest.size());
}

Digest takeDigest(WireReader &r)
{
    Digest digest{};
    std::memcpy(digest.data(), r.take(digest.size()), digest.size());
    return digest;
}

Bytes failureMessage(const TransferWorker::Outcome &outcome)
{
    WireWriter w;
    w.little(static_cast<std::uint8_t>(MessageType::failure));
    write(w, outcome.code);
    write(w, outcome.retryable);
    write(w, outcome.message);
    return std::move(w.bytes);
}

PlatformOperationDto operationOf(PlatformOperationKindDto kind, const std::string &token)
{
    PlatformOperationDto op;
    op.kind = kind;
    op.token = token;
    return op;
}

void setSize(PlatformOperationDto &op, std::uint64_t size)
{
    op.sizeHigh = static_cast<U32>(size >> 32);
    op.sizeLow = static_cast<U32>(size & 0xFFFFFFFFu);
}

std::string lastPiece(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void logLine(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

CallbackLease::~CallbackLease()
{
    if (!Runtime::instance().isShutDown())
        Runtime::instance().releaseCallback(_handle);
}

// --- queues ------------------------------------------------------------------------------------

template<typename T>
class TransferWorker::Queue {
public:
    explicit Queue(std::size_t limit) : _limit(limit) {}

    // Waits for room; false once the queue was aborted or finished.
    bool push(T item)
    {
        std::unique_lock lock(_mutex);
        _notFull.wait(lock, [&] { return _closed || _items.size() < _limit; });
        if (_closed)
            return false;
        _items.push_back(std::move(item));
        _notEmpty.notify_one();
        return true;
    }
    // The next item; none once finished and drained, or aborted.
    std::optional<T> pop()
    {
        std::unique_lock lock(_mutex);
        _notEmpty.wait(lock, [&] { return _closed || !_items.empty(); });
        if (_items.empty())
            return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        _notFull.notify_one();
        return item;
    }
    // No more items will come; the consumer drains what is queued.
    void finish()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _notEmpty.notify_all();
        _notFull.notify_all();
    }
    // Everything queued is dropped and both sides stop.
    void abort()
    {
        std::lock_guard lock(_mutex);
        _closed = true;
        _items.clear();
        _notEmpty.notify_all();
        _notFull.notify_all();
    }

private:
    std::size_t _limit;
    std::mutex _mutex;
    std::condition_variable _notEmpty;
    std::condition_variable _notFull;
    std::deque<T> _items;
    bool _closed = false;
};

struct TransferWorker::Outgoing {
    Buffer message;
    std::size_t dataBytes = 0;
    bool transferEnd = false;
};

struct TransferWorker::ResumePoints {
    struct Point {
        std::uint64_t held = 0;
        Digest digest{};
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, Point> points;
    bool closed = false;

    void put(std::uint32_t index, Point point)
    {
        std::lock_guard lock(mutex);
        points[index] = point;
        changed.notify_all();
    }
    std::optional<Point> wait(std::uint32_t index)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || points.count(index) > 0; });
        auto it = points.find(index);
        if (it == points.end())
            return std::nullopt;
        Point point = it->second;
        points.erase(it);
        return point;
    }
    void close()
    {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// --- life cycle ----------------------------------------------------------------------------------

TransferWorker::TransferWorker(Setup setup)
    : _setup(std::move(setup)),
      _stream(std::make_unique<SealedStream>(_setup.fd, _setup.keys)),
      _feed(_setup.feed),
      _sendQueue(std::make_unique<Queue<Outgoing>>(kSendQueueDepth)),
      _receiveQueue(std::make_unique<Queue<Buffer>>(kReceiveQueueDepth)),
      _resumePoints(std::make_unique<ResumePoints>())
{
    _setup.fd = -1; // the stream owns it now
    if (_setup.direction == Direction::receive) {
        // Test hook: flips one bit of the received stream at this offset before it is written.
        if (const char *v = std::getenv("WEND_TEST_CORRUPT_RECEIVED_OFFSET"))
            _corruptAt = std::strtoull(v, nullptr, 10);
    }
}

TransferWorker::~TransferWorker()
{
    if (_main.joinable())
        _main.detach();
}

void TransferWorker::start(std::function<void()> finished)
{
    _finished = std::move(finished);
    auto self = shared_from_this();
    {
        std::lock_guard lock(gRegistryMutex);
        gRegistry.push_back(self);
    }
    std::lock_guard lock(_threadMutex);
    _main = std::thread([self] {
        try {
            if (self->_setup.direction == Direction::send)
                self->runSender();
            else
                self->runReceiver();
        } catch (const std::exception &e) {
            logLine(std::string("[Engine] 传输线程异常结束 error=") + e.what());
        }
        if (Runtime::instance().isShutDown())
            return;
        boost::asio::post(Runtime::instance().io(), [self] {
            self->join();
            {
                std::lock_guard lock(gRegistryMutex);
                std::erase(gRegistry, self);
            }
            // The call-back holds the activity that holds this worker: let it go once it ran,
            // so the worker, its socket and its buffers are freed.
            auto finished = std::move(self->_finished);
            self->_finished = nullptr;
            if (finished)
                finished();
        });
    });
}

void TransferWorker::join()
{
    std::thread thread;
    {
        std::lock_guard lock(_threadMutex);
        thread = std::move(_main);
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void TransferWorker::abortAllAndJoin()
{
    std::vector<std::shared_ptr<TransferWorker>> all;
    {
        std::lock_guard lock(gRegistryMutex);
        all.swap(gRegistry);
    }
    for (auto &worker : all) {
        {
            std::lock_guard lock(worker->_mutex);
            worker->_hardAbort = true;
        }
        worker->_wake.notify_all();
        worker->setOutcome(Outcome{Outcome::Kind::cancelled, StableErrorCode::disposed, false, "the engine shut down", {}, false});
        worker->stopAll();
        worker->_stream->shutdownBoth();
    }
    for (auto &worker : all)
        worker->join();
}

bool TransferWorker::setOutcome(Outcome outcome)
{
    std::lock_guard lock(_mutex);
    if (_outcome.kind != Outcome::Kind::none)
        return false;
    _outcome = std::move(outcome);
    return true;
}

TransferWorker::Outcome TransferWorker::outcome() const
{
    std::lock_guard lock(_mutex);
    return _outcome;
}

bool TransferWorker::stopping() const
{
    return _stop.load();
}

void TransferWorker::stopAll()
{
    _stop = true;
    _sendQueue->abort();
    _receiveQueue->abort();
    _resumePoints->close();
    _stream->shutdownReceive();
}

void TransferWorker::failLocally(StableErrorCode code, bool retryable, std::string text)
{
    setOutcome(Outcome{Outcome::Kind::failed, code, retryable, std::move(text), {}, true});
    stopAll();
}

void TransferWorker::cancel()
{
    setOutcome(Outcome{Outcome::Kind::cancelled, StableErrorCode::cancelled, false, "the transfer was cancelled", {}, true});
    stopAll();
}

void TransferWorker::abortLink()
{
    setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::networkChanged, true, "this device stopped its presence", {}, false});
    stopAll();
    _stream->shutdownBoth();
}

PlatformOperationResultDto TransferWorker::platform(const PlatformOperationDto &operation)
{
    if (_hardAbort)
        throw PlatformFailure(StableErrorCode::disposed, false, "the engine is shutting down");
    auto slot = std::make_shared<std::optional<PlatformAnswer>>();
    auto self = shared_from_this();
    Runtime::instance().requestPlatformOperation(_setup.callback->handle(), operation, [self, slot](PlatformAnswer answer) {
        {
            std::lock_guard lock(self->_mutex);
            *slot = std::move(answer);
        }
        self->_wake.notify_all();
    });
    std::unique_lock lock(_mutex);
    if (!_wake.wait_for(lock, kPlatformAnswerDeadline, [&] { return slot->has_value() || _hardAbort.load(); }))
        throw PlatformFailure(StableErrorCode::internal, true, "the host did not answer a platform operation in time");
    if (!slot->has_value())
        throw PlatformFailure(StableErrorCode::disposed, false, "the engine is shutting down");
    PlatformAnswer answer = std::move(**slot);
    lock.unlock();
    if (!answer.result)
        throw PlatformFailure(StableErrorCode::internal, false, answer.error);
    if (answer.result->errorCode)
        throw PlatformFailure(*answer.result->errorCode, answer.result->retryable,
                              answer.result->message.value_or("the host refused a platform operation"));
    return *answer.result;
}

void TransferWorker::finishSnapshot(std::optional<std::string> cleanupDetail)
{
    const Outcome o = outcome();
    switch (o.kind) {
    case Outcome::Kind::completed:
        _feed->finish(TransferStageDto::completed, std::nullopt, std::nullopt);
        return;
    case Outcome::Kind::cancelled: {
        TransferFailureDto failure{StableErrorCode::cancelled, false, o.detail};
        _feed->finish(TransferStageDto::cancelled, failure, cleanupDetail ? cleanupDetail : o.detail);
        return;
    }
    case Outcome::Kind::failed:
    case Outcome::Kind::none: {
        TransferFailureDto failure{o.code, o.retryable, o.message};
        _feed->finish(TransferStageDto::failed, failure, cleanupDetail ? cleanupDetail : std::optional<std::string>(o.message));
        return;
    }
    }
}

// Reads the peer's failure or cancel message into an outcome.
static TransferWorker::Outcome peerOutcome(const Buffer &m)
{
    TransferWorker::Outcome o;
    if (m[0] == static_cast<std::uint8_t>(MessageType::cancel)) {
        o.kind = TransferWorker::Outcome::Kind::cancelled;
        o.code = StableErrorCode::cancelled;
        o.message = "the other device cancelled the transfer";
        o.detail = "peer_cancelled";
        return o;
    }
    WireReader r(m.data() + 1, m.size() - 1);
    o.kind = TransferWorker::Outcome::Kind::failed;
    read(r, o.code);
    read(r, o.retryable);
    read(r, o.message);
    return o;
}

// The next message from the other side; on failure the outcome is recorded and nothing is returned.
std::optional<Buffer> TransferWorker::receiveFromPeer(const char *peer)
{
    try {
        return _stream->receive();
    } catch (const LinkClosed &e) {
        setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::networkChanged, true,
                           std::string("the connection to the ") + peer + " was lost: " + e.what(), {}, false});
    } catch (const std::exception &e) {
        setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::protocolMismatch, false, e.what(), {}, true});
    }
    return std::nullopt;
}

// --- sending -------------------------------------------------------------------------------------

void TransferWorker::runSender()
{
    _feed->stage(TransferStageDto::transferring);
    std::thread reader([this] { senderRead(); });
    std::thread writer([this] { senderWrite(); });
    for (;;) {
        std::optional<Buffer> next = receiveFromPeer("receiver");
        if (!next)
            break;
        Buffer m = std::move(*next);
        try {
            if (m.empty())
                throw WireError("empty message");
            WireReader r(m.data() + 1, m.size() - 1);
            const auto type = static_cast<MessageType>(m[0]);
            if (type == MessageType::resumePoint) {
                const auto index = r.little<std::uint32_t>();
                ResumePoints::Point point;
                point.held = r.little<std::uint64_t>();
                point.digest = takeDigest(r);
                _resumePoints->put(index, point);
                continue;
            }
            if (type == MessageType::committing) {
                _feed->stage(TransferStageDto::committing);
                continue;
            }
            if (type == MessageType::done) {
                _peerDigest = takeDigest(r);
                setOutcome(Outcome{Outcome::Kind::completed, StableErrorCode::internal, false, {}, {}, false});
                break;
            }
            if (type == MessageType::failure || type == MessageType::cancel) {
                setOutcome(peerOutcome(m));
                break;
            }
            throw WireError("unexpected message from the receiver");
        } catch (const WireError &e) {
            setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::protocolMismatch, false, e.what(), {}, true});
            break;
        }
    }
    stopAll();
    reader.join();
    writer.join();

    Outcome o = outcome();
    if (o.kind == Outcome::Kind::completed && (!_peerDigest || *_peerDigest != _ownDigest)) {
        std::lock_guard lock(_mutex);
        _outcome = Outcome{Outcome::Kind::failed, StableErrorCode::integrityFailed, false,
                           "the receiver's digest differs from the sender's", {}, true};
        o = _outcome;
    }
    if (_peerDigest)
        _feed->update([d = hexOf(*_peerDigest)](TransferSnapshotDto &s) { s.targetBlake3 = d; }, false);
    if (o.local && o.kind != Outcome::Kind::completed && !_hardAbort) {
        try {
            _stream->send(o.kind == Outcome::Kind::cancelled ? message(MessageType::cancel) : failureMessage(o));
        } catch (const std::exception &) {
            // the receiver is gone already
        }
    }
    if (_hardAbort)
        _stream->shutdownBoth();
    else
        _stream->closeGracefully(kLingerMs);
    if (!_hardAbort) {
        try {
            platform(operationOf(PlatformOperationKindDto::releaseSource, _setup.sourceToken));
        } catch (const std::exception &e) {
            logLine(std::string("[Engine] 释放发送源失败 error=") + e.what());
        }
    }
    finishSnapshot(std::nullopt);
}

void TransferWorker::senderRead()
{
    const OfferDescription &offer = _setup.offer;
    try {
        const std::uint32_t count = offer.fileCount();
        _digests.assign(count, Digest{});
        std::vector<std::uint8_t> prefix;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (stopping())
                return;
            const std::string relativePath = offer.pathOf(i);
            const std::uint64_t size = offer.sizeOf(i);
            _feed->update([name = offer.isFolder ? relativePath : offer.fileName](TransferSnapshotDto &s) { s.currentFile = name; },
                          false);
            WireWriter begin;
            begin.little(static_cast<std::uint8_t>(MessageType::fileBegin));
            begin.little(i);
            if (!_sendQueue->push(Outgoing{Buffer(begin.bytes.begin(), begin.bytes.end())}))
                return;

            PlatformOperationDto open = operationOf(PlatformOperationKindDto::openSource, _setup.sourceToken);
            if (offer.isFolder)
                open.relativePath = relativePath;
            const PlatformOperationResultDto opened = platform(open);
            if (!opened.path)
                throw PlatformFailure(StableErrorCode::fileAccessLost, false, "the host gave no readable path for the source");
            Descriptor fd(::open(opened.path->c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd.open())
                throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the source cannot be opened"));
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            if (opened.platformHandleType)
                _feed->update([t = *opened.platformHandleType](TransferSnapshotDto &s) { s.platformHandleType = t; }, false);

            Blake3 hasher;
            std::uint64_t start = 0;
            if (_setup.resume) {
                const auto point = _resumePoints->wait(i);
                if (!point)
                    return;
                if (point->held > size)
                    throw TransferFailure(StableErrorCode::sourceHashConflict, false,
                                          "the receiver holds more bytes than the source has");
                prefix.resize(kDataChunk);
                std::uint64_t left = point->held;
                while (left > 0) {
                    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDataChunk));
                    const std::size_t got = readUpTo(fd.get(), prefix.data(), want);
                    if (got < want)
                        throw TransferFailure(StableErrorCode::sourceHashConflict, false, "the source is shorter than before");
                    hasher.update(prefix.data(), got);
                    left -= got;
                }
                if (hasher.finish() != point->digest)
                    throw TransferFailure(StableErrorCode::sourceHashConflict, false,
                                          "the source changed since the interrupted transfer");
                start = point->held;
                _feed->addProgress(start);
            }
            std::uint64_t remaining = size - start;
            while (remaining > 0) {
                if (stopping())
                    return;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDataChunk));
                Outgoing out;
                out.message.resize(1 + n);
                out.message[0] = static_cast<std::uint8_t>(MessageType::data);
                if (readUpTo(fd.get(), out.message.data() + 1, n) < n)
                    throw TransferFailure(StableErrorCode::sizeMismatch, false, "the source file became shorter while it was read");
                hasher.update(out.message.data() + 1, n);
                out.dataBytes = n;
                if (!_sendQueue->push(std::move(out)))
                    return;
                remaining -= n;
            }
            struct stat info {};
            if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
                std::uint8_t extra = 0;
                if (readUpTo(fd.get(), &extra, 1) != 0)
                    throw TransferFailure(StableErrorCode::sizeMismatch, false, "the source file became longer while it was read");
            }
            _digests[i] = hasher.finish();
            WireWriter end;
            end.little(static_cast<std::uint8_t>(MessageType::fileEnd));
            end.little(i);
            putDigest(end, _digests[i]);
            if (!_sendQueue->push(Outgoing{Buffer(end.bytes.begin(), end.bytes.end())}))
                return;
            _feed->update([](TransferSnapshotDto &s) { ++s.completedFiles; }, false);
        }
        _ownDigest = offer.isFolder ? folderDigest(offer.files, _digests) : _digests[0];
        _feed->update([d = hexOf(_ownDigest)](TransferSnapshotDto &s) { s.sourceBlake3 = d; }, false);
        WireWriter end;
        end.little(static_cast<std::uint8_t>(MessageType::transferEnd));
        putDigest(end, _ownDigest);
        Outgoing last{Buffer(end.bytes.begin(), end.bytes.end())};
        last.transferEnd = true;
        if (_sendQueue->push(std::move(last)))
            _sendQueue->finish();
    } catch (const PlatformFailure &f) {
        failLocally(f.code, f.retryable, f.what());
    } catch (const TransferFailure &f) {
        failLocally(f.code, f.retryable, f.what());
    } catch (const std::exception &e) {
        failLocally(StableErrorCode::internal, false, e.what());
    }
}

void TransferWorker::senderWrite()
{
    for (;;) {
        auto item = _sendQueue->pop();
        if (!item)
            return;
        try {
            _stream->send(item->message);
        } catch (const std::exception &e) {
            setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::networkChanged, true,
                               std::string("the connection to the receiver was lost: ") + e.what(), {}, false});
            stopAll();
            _stream->shutdownBoth();
            return;
        }
        if (item->dataBytes)
            _feed->addProgress(item->dataBytes);
        if (item->transferEnd)
            _feed->stage(TransferStageDto::verifying);
    }
}

// --- receiving -----------------------------------------------------------------------------------

void TransferWorker::sendReceiverMessage(const Bytes &m)
{
    std::lock_guard lock(_sendMutex);
    _stream->send(m);
}

void TransferWorker::runReceiver()
{
    _feed->stage(TransferStageDto::transferring);
    std::thread writer([this] { receiverWrite(); });
    for (;;) {
        std::optional<Buffer> next = receiveFromPeer("sender");
        if (!next)
            break;
        Buffer m = std::move(*next);
        const auto type = m.empty() ? MessageType{0} : static_cast<MessageType>(m[0]);
        if (type == MessageType::fileBegin || type == MessageType::data || type == MessageType::fileEnd
            || type == MessageType::transferEnd) {
            if (!_receiveQueue->push(std::move(m)))
                break;
            continue;
        }
        try {
            if (type != MessageType::failure && type != MessageType::cancel)
                throw WireError("unexpected message from the sender");
            setOutcome(peerOutcome(m));
        } catch (const WireError &e) {
            setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::protocolMismatch, false, e.what(), {}, true});
        }
        break;
    }
    stopAll();
    writer.join();

    const Outcome o = outcome();
    if (o.local && o.kind != Outcome::Kind::completed && !_hardAbort) {
        try {
            sendReceiverMessage(o.kind == Outcome::Kind::cancelled ? message(MessageType::cancel) : failureMessage(o));
        } catch (const std::exception &) {
            // the sender is gone already
        }
    }
    // Data still in flight from the sender is discarded until it has read the last message and
    // closed: closing over unread data would reset the connection and lose that message.
    if (_hardAbort)
        _stream->shutdownBoth();
    else
        _stream->closeGracefully(kLingerMs);

    std::optional<std::string> cleanupDetail;
    if (o.kind != Outcome::Kind::completed && !_hardAbort) {
        // A retryable failure keeps what arrived so that a resumed offer can continue it; a
        // finished folder is already in place and is only let go.
        const bool preserve = o.retryable || _folderFinished;
        try {
            if (_folderBegun) {
                PlatformOperationDto op = operationOf(PlatformOperationKindDto::cleanupReceiveFolder, _setup.destinationToken);
                op.preservePartial = preserve;
                op.transferId = _setup.offer.transferId;
                platform(op);
            } else if (_openCommitToken) {
                PlatformOperationDto op;
                op.kind = PlatformOperationKindDto::cleanupReceive;
                op.commitToken = *_openCommitToken;
                op.preservePartial = preserve;
                platform(op);
            }
        } catch (const std::exception &e) {
            cleanupDetail = std::string("cleanup_failed: ") + e.what();
        }
    }
    if (!_hardAbort) {
        try {
            platform(operationOf(PlatformOperationKindDto::releaseDestination, _setup.destinationToken));
        } catch (const std::exception &e) {
            logLine(std::string("[Engine] 释放接收目录失败 error=") + e.what());
        }
    }
    finishSnapshot(cleanupDetail);
}

void TransferWorker::receiverWrite()
{
    const OfferDescription &offer = _setup.offer;
    const std::string &token = _setup.destinationToken;
    try {
        const std::uint32_t count = offer.fileCount();
        _digests.assign(count, Digest{});
        auto noteCommit = [this](const PlatformOperationResultDto &answer) {
            _feed->update(
                [&](TransferSnapshotDto &s) {
                    if (answer.commitProfile)
                        s.commitProfile = answer.commitProfile;
                    if (answer.platformHandleType)
                        s.platformHandleType = answer.platformHandleType;
                },
                false);
        };
        if (offer.isFolder) {
            PlatformOperationDto op = operationOf(PlatformOperationKindDto::beginReceiveFolder, token);
            op.commitProfile = _setup.commitProfile;
            op.transferId = offer.transferId;
            op.resumeRequested = _setup.resume;
            op.fileName = offer.fileName;
            op.directories = offer.directories;
            setSize(op, offer.sizeBytes);
            noteCommit(platform(op));
            _folderBegun = true;
        }
        Descriptor fd;
        Blake3 hasher;
        OverlappedHasher overlapped;
        std::uint32_t next = 0;
        std::uint64_t fileWritten = 0;
        std::string fileName;
        std::vector<std::uint8_t> prefix;
        for (;;) {
            auto m = _receiveQueue->pop();
            if (!m)
                return;
            WireReader r(m->data() + 1, m->size() - 1);
            const auto type = static_cast<MessageType>((*m)[0]);
            if (type == MessageType::fileBegin) {
                const auto index = r.little<std::uint32_t>();
                if (index != next || fd.open() || index >= count)
                    throw TransferFailure(StableErrorCode::protocolMismatch, false, "the sender announced files out of order");
                const std::string relativePath = offer.pathOf(index);
                fileName = offer.isFolder ? lastPiece(relativePath) : offer.fileName;
                PlatformOperationDto op = operationOf(PlatformOperationKindDto::prepareReceive, token);
                op.commitProfile = _setup.commitProfile;
                op.resumeRequested = _setup.resume;
                op.fileId = fileIdFor(offer.transferId, relativePath);
                op.fileName = fileName;
                if (offer.isFolder)
                    op.relativePath = relativePath;
                op.transferId = offer.transferId;
                setSize(op, offer.sizeOf(index));
                const PlatformOperationResultDto prepared = platform(op);
                noteCommit(prepared);
                if (!prepared.path || !prepared.commitToken)
                    throw PlatformFailure(StableErrorCode::fileAccessLost, false, "the host gave no place to receive into");
                _openCommitToken = prepared.commitToken;
                fd.reset(::open(prepared.path->c_str(), O_RDWR | O_CLOEXEC));
                if (!fd.open())
                    throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the receive target cannot be opened"));
                hasher = Blake3();
                fileWritten = 0;
                _feed->update([name = offer.isFolder ? relativePath : offer.fileName](TransferSnapshotDto &s) { s.currentFile = name; },
                              false);
                if (_setup.resume) {
                    struct stat info {};
                    if (::fstat(fd.get(), &info) != 0)
                        throw TransferFailure(StableErrorCode::io, true, errnoText("the partial file cannot be read"));
                    const auto held = static_cast<std::uint64_t>(info.st_size);
                    prefix.resize(kDataChunk);
                    std::uint64_t left = held;
                    while (left > 0) {
                        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDataChunk));
                        const std::size_t got = readUpTo(fd.get(), prefix.data(), want);
                        if (got < want)
                            throw TransferFailure(StableErrorCode::io, true, "the partial file changed while it was read");
                        hasher.update(prefix.data(), got);
                        left -= got;
                    }
                    WireWriter point;
                    point.little(static_cast<std::uint8_t>(MessageType::resumePoint));
                    point.little(index);
                    point.little(held);
                    putDigest(point, hasher.finish());
                    sendReceiverMessage(point.bytes);
                    fileWritten = held;
                    _written += held;
                    _feed->addProgress(held);
                } else if (::ftruncate(fd.get(), 0) != 0) {
                    throw TransferFailure(StableErrorCode::io, true, errnoText("the receive target cannot be emptied"));
                }
            } else if (type == MessageType::data) {
                const std::size_t n = m->size() - 1;
                if (!fd.open())
                    throw TransferFailure(StableErrorCode::protocolMismatch, false, "data arrived outside a file");
                if (fileWritten + n > offer.sizeOf(next))
                    throw TransferFailure(StableErrorCode::sizeMismatch, false, "the sender sent more bytes than it offered");
                std::uint8_t *data = m->data() + 1;
                if (_corruptAt >= _written && _corruptAt < _written + n)
                    data[_corruptAt - _written] ^= 0x01;
                {
                    overlapped.begin(hasher, data, n);
                    HashJobWait hashed{overlapped};
                    writeAll(fd.get(), data, n);
                }
                fileWritten += n;
                _written += n;
                _feed->addProgress(n);
            } else if (type == MessageType::fileEnd) {
                const auto index = r.little<std::uint32_t>();
                const Digest theirs = takeDigest(r);
                if (index != next || !fd.open())
                    throw TransferFailure(StableErrorCode::protocolMismatch, false, "the sender ended a file it had not begun");
                if (fileWritten != offer.sizeOf(index))
                    throw TransferFailure(StableErrorCode::sizeMismatch, false, "the file ended before its offered size");
                const Digest mine = hasher.finish();
                fd.reset();
                if (!offer.isFolder) {
                    _feed->update(
                        [&](TransferSnapshotDto &s) {
                            s.stage = TransferStageDto::verifying;
                            s.sourceBlake3 = hexOf(theirs);
                            s.targetBlake3 = hexOf(mine);
                        },
                        true);
                }
                if (mine != theirs)
                    throw TransferFailure(StableErrorCode::integrityFailed, false,
                                          "the received file does not match the sender's digest");
                _digests[index] = mine;
                if (!offer.isFolder) {
                    _feed->stage(TransferStageDto::committing);
                    sendReceiverMessage(message(MessageType::committing));
                }
                PlatformOperationDto op = operationOf(PlatformOperationKindDto::commitReceive, token);
                op.commitProfile = _setup.commitProfile;
                op.commitToken = *_openCommitToken;
                op.fileName = fileName;
                if (offer.isFolder)
                    op.relativePath = offer.pathOf(index);
                op.transferId = offer.transferId;
                op.fileId = fileIdFor(offer.transferId, offer.pathOf(index));
                op.sourceBlake3.assign(theirs.begin(), theirs.end());
                op.targetBlake3.assign(mine.begin(), mine.end());
                setSize(op, offer.sizeOf(index));
                noteCommit(platform(op));
                _openCommitToken.reset();
                ++next;
                _feed->update([](TransferSnapshotDto &s) { ++s.completedFiles; }, false);
            } else if (type == MessageType::transferEnd) {
                const Digest theirs = takeDigest(r);
                if (next != count || fd.open())
                    throw TransferFailure(StableErrorCode::protocolMismatch, false, "the transfer ended before every file arrived");
                _ownDigest = offer.isFolder ? folderDigest(offer.files, _digests) : _digests[0];
                _feed->update(
                    [&](TransferSnapshotDto &s) {
                        if (offer.isFolder)
                            s.stage = TransferStageDto::verifying;
                        s.sourceBlake3 = hexOf(theirs);
                        s.targetBlake3 = hexOf(_ownDigest);
                    },
                    offer.isFolder);
                if (_ownDigest != theirs)
                    throw TransferFailure(StableErrorCode::integrityFailed, false,
                                          "the received folder does not match the sender's digest");
                if (offer.isFolder) {
                    _feed->stage(TransferStageDto::committing);
                    sendReceiverMessage(message(MessageType::committing));
                    PlatformOperationDto finish = operationOf(PlatformOperationKindDto::finishReceiveFolder, token);
                    finish.commitProfile = _setup.commitProfile;
                    finish.transferId = offer.transferId;
                    noteCommit(platform(finish));
                    _folderFinished = true;
                    platform(operationOf(PlatformOperationKindDto::completeReceiveFolder, token));
                    _folderBegun = false;
                }
                // Completed before the answer goes out: the sender closes the link once it has it.
                setOutcome(Outcome{Outcome::Kind::completed, StableErrorCode::internal, false, {}, {}, false});
                WireWriter done;
                done.little(static_cast<std::uint8_t>(MessageType::done));
                putDigest(done, _ownDigest);
                try {
                    sendReceiverMessage(done.bytes);
                } catch (const std::exception &) {
                    // committed and verified here; the sender reports the lost link
                }
                stopAll();
                return;
            } else {
                throw TransferFailure(StableErrorCode::protocolMismatch, false, "unexpected message from the sender");
            }
        }
    } catch (const PlatformFailure &f) {
        failLocally(f.code, f.retryable, f.what());
    } catch (const TransferFailure &f) {
        failLocally(f.code, f.retryable, f.what());
    } catch (const LinkClosed &e) {
        setOutcome(Outcome{Outcome::Kind::failed, StableErrorCode::networkChanged, true,
                           std::string("the connection to the sender was lost: ") + e.what(), {}, false});
        stopAll();
    } catch (const WireError &e) {
        failLocally(StableErrorCode::protocolMismatch, false, e.what());
    } catch (const std::exception &e) {
        failLocally(StableErrorCode::internal, false, e.what());
    }
}

} // namespace wend
