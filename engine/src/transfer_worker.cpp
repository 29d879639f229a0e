#include "transfer_worker.h"

#include "engines.h"
#include "transfer_files.h"
#include "transfer_messages.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace wend {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSendQueueDepth = 8;
constexpr std::size_t kReceiveQueueDepth = 8;
// A thread that waits on one of those queues is woken for this many messages (or room for them).
constexpr std::size_t kQueueBatch = 4;
constexpr auto kPlatformAnswerDeadline = 120s;
constexpr int kLingerMs = 2000;
constexpr std::chrono::milliseconds kProgressWindow = 30s;
constexpr std::uint64_t kProgressMinBytes = 64 * 1024;

// A positive number from the environment, or `fallback`.
long long positiveFromEnvironment(const char *name, long long fallback)
{
    if (const char *v = std::getenv(name)) {
        const long long value = std::strtoll(v, nullptr, 10);
        if (value > 0)
            return value;
    }
    return fallback;
}

// The progress deadline of a running transfer: at least 64 KiB in every 30 s that a side waits
// for its peer. WEND_TRANSFER_PROGRESS_TIMEOUT_MS and WEND_TRANSFER_PROGRESS_MIN_BYTES change
// the window and the bytes for tests.
std::chrono::milliseconds progressWindow()
{
    return std::chrono::milliseconds(positiveFromEnvironment("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", kProgressWindow.count()));
}

std::uint64_t progressMinBytes()
{
    return static_cast<std::uint64_t>(
        positiveFromEnvironment("WEND_TRANSFER_PROGRESS_MIN_BYTES", static_cast<long long>(kProgressMinBytes)));
}

// Tests: the last flush of the first file a receiver writes is held this long before it starts,
// standing in for a drive that takes that long over one flush (WEND_TRANSFER_FLUSH_HOLD_MS; none
// by default).
std::chrono::milliseconds flushHold()
{
    return std::chrono::milliseconds(positiveFromEnvironment("WEND_TRANSFER_FLUSH_HOLD_MS", 0));
}

// How often a side tells its peer how far its own work is: often enough that a window never
// passes without a report while the work goes on.
std::chrono::steady_clock::duration reportInterval()
{
    return std::min<std::chrono::steady_clock::duration>(1s, progressWindow() / 8);
}

// What a committed file of a peer's work report counts for: a sixteenth of a window's minimum, so
// a drive that commits a file every two seconds keeps a folder of tiny files going.
std::uint64_t fileCredit()
{
    return std::max<std::uint64_t>(progressMinBytes() / 16, 1);
}

// How long the peer's reports that it waits on a step of its own (its drive's flush, its host's
// commit) may hold this side in all: four windows (two minutes by default, what this engine itself waits for one host
// answer), and a sixteenth of a window more for each file, as much as a committed file counts for.
std::chrono::steady_clock::duration peerWaitBudget(std::uint32_t files)
{
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(progressWindow());
    return 4 * window + static_cast<std::int64_t>(files) * (window / 16);
}

// Every running worker, for the shutdown hook. Never destroyed: threads may still look at it while
// the process exits.
std::mutex &gRegistryMutex = *new std::mutex;
std::vector<std::shared_ptr<TransferWorker>> &gRegistry = *new std::vector<std::shared_ptr<TransferWorker>>;

} // namespace

void TransferWorker::logLine(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

CallbackLease::~CallbackLease()
{
    if (!Runtime::instance().isShutDown())
        Runtime::instance().releaseCallback(_handle);
}

// --- outcomes ------------------------------------------------------------------------------------

TransferWorker::Outcome TransferWorker::Outcome::completed()
{
    Outcome o;
    o.kind = Kind::completed;
    return o;
}

TransferWorker::Outcome TransferWorker::Outcome::failed(StableErrorCode code, bool retryable, std::string message)
{
    Outcome o;
    o.kind = Kind::failed;
    o.code = code;
    o.retryable = retryable;
    o.message = std::move(message);
    o.local = true;
    return o;
}

TransferWorker::Outcome TransferWorker::Outcome::cancelled()
{
    Outcome o;
    o.kind = Kind::cancelled;
    o.code = StableErrorCode::cancelled;
    o.message = "the transfer was cancelled";
    o.local = true;
    return o;
}

TransferWorker::Outcome TransferWorker::Outcome::fromPeer(const Buffer &m)
{
    Outcome o;
    if (typeOf(m) == MessageType::cancel) {
        o.kind = Kind::cancelled;
        o.code = StableErrorCode::cancelled;
        o.message = "the other device cancelled the transfer";
        o.detail = "peer_cancelled";
        return o;
    }
    FailureMessage failure = decodeFailure(m);
    o.kind = Kind::failed;
    o.code = failure.code;
    o.retryable = failure.retryable;
    o.message = withoutOutOfOrderMark(std::move(failure.message));
    return o;
}

TransferWorker::Outcome TransferWorker::Outcome::linkLost(std::string message)
{
    Outcome o;
    o.kind = Kind::failed;
    o.code = StableErrorCode::networkChanged;
    o.retryable = true;
    o.message = std::move(message);
    return o;
}

TransferWorker::Outcome TransferWorker::Outcome::peerClosed(const std::string &peer, const char *why)
{
    return linkLost(std::string(kPeerClosedMark) + "the " + peer + " closed the connection: " + why);
}

TransferWorker::Outcome TransferWorker::Outcome::shutDown()
{
    Outcome o;
    o.kind = Kind::cancelled;
    o.code = StableErrorCode::disposed;
    o.message = "the engine shut down";
    return o;
}

// --- life cycle ----------------------------------------------------------------------------------

TransferWorker::TransferWorker(Setup setup)
    : _setup(std::move(setup)),
      _stream(std::make_unique<SealedStream>(_setup.fd, _setup.keys)),
      _feed(_setup.feed),
      _sendQueue(std::make_unique<BoundedQueue<Outgoing>>(kSendQueueDepth, kQueueBatch)),
      _receiveQueue(std::make_unique<BoundedQueue<Buffer>>(kReceiveQueueDepth, kQueueBatch)),
      _resumePoints(std::make_unique<ResumePoints>()),
      _buffers(std::max(kSendQueueDepth, kReceiveQueueDepth) + 2),
      _peerReports(_setup.peerReportsWork),
      _progressWindow(progressWindow()),
      _flushHold(flushHold()),
      _peerWaitBudget(peerWaitBudget(_setup.offer.fileCount())),
      _peerReportAt(std::chrono::steady_clock::now())
{
    _setup.fd = -1; // the stream owns it now
    _stream->setStageTimes(&_stageTimes);
    _stream->setProgressDeadline(_progressWindow, progressMinBytes());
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
        worker->setOutcome(Outcome::shutDown());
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
    {
        std::lock_guard lock(_stepMutex);
        _stop = true;
    }
    _stepWake.notify_all();
    _sendQueue->abort();
    _receiveQueue->abort();
    _resumePoints->close();
    _stream->shutdownReceive();
}

void TransferWorker::failLocally(StableErrorCode code, bool retryable, std::string text)
{
    setOutcome(Outcome::failed(code, retryable, std::move(text)));
    stopAll();
}

void TransferWorker::cancel()
{
    setOutcome(Outcome::cancelled());
    stopAll();
}

void TransferWorker::abortLink()
{
    setOutcome(Outcome::linkLost("this device stopped its presence"));
    stopAll();
    _stream->shutdownBoth();
}

PlatformOperationResultDto TransferWorker::platform(const PlatformOperationDto &operation)
{
    if (_hardAbort)
        throw TransferFailure(StableErrorCode::disposed, false, "the engine is shutting down");
    auto slot = std::make_shared<std::optional<PlatformAnswer>>();
    auto self = shared_from_this();
    Runtime::instance().requestPlatformOperation(_setup.callback->handle(), operation, [self, slot](PlatformAnswer answer) {
        {
            std::lock_guard lock(self->_mutex);
            *slot = std::move(answer);
        }
        self->_wake.notify_all();
    });
    const auto answered = [&] { return slot->has_value() || _hardAbort.load(); };
    const auto deadline = std::chrono::steady_clock::now() + kPlatformAnswerDeadline;
    std::unique_lock lock(_mutex);
    if (!_wake.wait_until(lock, deadline, answered))
        throw TransferFailure(StableErrorCode::internal, true, "the host did not answer a platform operation in time");
    if (!slot->has_value())
        throw TransferFailure(StableErrorCode::disposed, false, "the engine is shutting down");
    PlatformAnswer answer = std::move(**slot);
    lock.unlock();
    if (!answer.result)
        throw TransferFailure(StableErrorCode::internal, false, answer.error);
    if (answer.result->errorCode)
        throw TransferFailure(*answer.result->errorCode, answer.result->retryable,
                              answer.result->message.value_or("the host refused a platform operation"));
    return *answer.result;
}

void TransferWorker::finishSnapshot(std::optional<std::string> cleanupDetail)
{
    const Outcome o = outcome();
    logLine(std::string("[Engine] 传输分段耗时 side=") + (_setup.direction == Direction::send ? "send" : "receive")
            + " bytes=" + std::to_string(_pipedBytes.load()) + " " + _stageTimes.summary(_pipedBytes.load()));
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

// The next message from the other side; on failure the outcome is recorded and nothing is returned.
std::optional<Buffer> TransferWorker::receiveFromPeer(const char *peer)
{
    try {
        Buffer message = _buffers.take();
        _stream->receive(message);
        return message;
    } catch (const PeerClosed &e) {
        setOutcome(Outcome::peerClosed(peer, e.what()));
    } catch (const LinkClosed &e) {
        setOutcome(Outcome::linkLost(std::string("the connection to the ") + peer + " was lost: " + e.what()));
    } catch (const std::exception &e) {
        setOutcome(Outcome::failed(StableErrorCode::protocolMismatch, false, e.what()));
    }
    return std::nullopt;
}

void TransferWorker::takeWorkReport(const Buffer &m)
{
    const WorkReport report = decodeWorkReport(m);
    if (report.bytes < _peerWork.bytes || report.files < _peerWork.files)
        throw WireError("a work report went back");
    // What a peer's reports can buy is bounded by the transfer itself: each of its bytes, and
    // each of its files, counts once however the peer says it.
    if (report.bytes > _setup.offer.sizeBytes || report.files > _setup.offer.fileCount())
        throw WireError("a work report claims more than the transfer holds");
    const std::uint64_t credit =
        (report.bytes - _peerWork.bytes) + static_cast<std::uint64_t>(report.files - _peerWork.files) * fileCredit();
    _peerWork = report;
    _stream->creditWork(credit);
    // A step that moves neither count (a flush or a commit on a slow drive) buys the time since
    // the last report, from a budget of the transfer's own: a peer that says so for ever is still
    // ended.
    const auto now = std::chrono::steady_clock::now();
    if (report.waiting) {
        const auto spent = std::min(now - _peerReportAt, _peerWaitBudget);
        _peerWaitBudget -= spent;
        _stream->creditTime(spent);
    }
    _peerReportAt = now;
}

void TransferWorker::reportWork(bool now)
{
    if (!_peerReports)
        return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - _lastReport < reportInterval())
        return;
    _lastReport = t;
    Buffer report = encodeWorkReport(_ownWork);
    if (_setup.direction == Direction::send)
        queue(Outgoing{std::move(report)});
    else
        sendToPeer(report);
}

void TransferWorker::ownStepBegins()
{
    if (_ownStepDepth++ > 0)
        return;
    _ownStepWork.emplace(*_stream);
    {
        std::scoped_lock lock(_sendMutex, _stepMutex);
        _ownStepSince = std::chrono::steady_clock::now();
    }
    _stepWake.notify_all();
}

void TransferWorker::ownStepEnds()
{
    if (--_ownStepDepth > 0)
        return;
    {
        // Once the step is over no report of it goes out: one the reporter is sending is sent
        // before this returns, and so before anything the writing thread sends next.
        std::scoped_lock lock(_sendMutex, _stepMutex);
        _ownStepSince.reset();
    }
    _ownStepWork.reset();
}

void TransferWorker::reportOwnSteps()
{
    const auto quarter = std::chrono::duration_cast<std::chrono::steady_clock::duration>(_progressWindow) / 4;
    const auto interval = reportInterval();
    std::chrono::steady_clock::time_point reported{};
    std::unique_lock lock(_stepMutex);
    while (!_stop) {
        if (!_ownStepSince) {
            _stepWake.wait(lock, [this] { return _stop || _ownStepSince; });
            continue;
        }
        const auto since = *_ownStepSince;
        // The first report once the step has lasted a quarter of the window (a step of ordinary
        // length, a flush of a couple of seconds, is waited for on the counts that follow it),
        // then one every report interval.
        const auto due = std::max(since + quarter, reported + interval);
        if (std::chrono::steady_clock::now() < due) {
            _stepWake.wait_until(lock, due, [this, since] { return _stop || _ownStepSince != since; });
            continue;
        }
        lock.unlock();
        reportWaiting(since);
        reported = std::chrono::steady_clock::now();
        lock.lock();
    }
}

void TransferWorker::reportWaiting(std::chrono::steady_clock::time_point since)
{
    if (!_peerReports)
        return;
    // The send lock keeps the step from ending while its report goes out.
    std::lock_guard lock(_sendMutex);
    {
        std::lock_guard step(_stepMutex);
        if (_ownStepSince != since || _stop)
            return;
    }
    WorkReport report = _ownWork;
    report.waiting = true;
    try {
        _stream->send(encodeWorkReport(report));
    } catch (const std::exception &) {
        // the link is gone; the thread that reads the peer's messages reports it
    }
}

bool TransferWorker::takePeerEnding(const Buffer &m)
{
    const MessageType type = typeOf(m);
    if (type != MessageType::failure && type != MessageType::cancel)
        return false;
    setOutcome(Outcome::fromPeer(m));
    return true;
}

void TransferWorker::failWith(std::exception_ptr error, const char *peer)
{
    try {
        std::rethrow_exception(error);
    } catch (const ResumeRefused &f) {
        _keepPartial = true;
        failLocally(f.code, f.retryable, f.what());
    } catch (const ReceiveFolderFull &f) {
        _keepPartial = _setup.resume;
        failLocally(f.code, f.retryable, f.what());
    } catch (const TransferFailure &f) {
        failLocally(f.code, f.retryable, f.what());
    } catch (const PeerClosed &e) {
        setOutcome(Outcome::peerClosed(peer, e.what()));
        stopAll();
    } catch (const LinkClosed &e) {
        setOutcome(Outcome::linkLost(std::string("the connection to the ") + peer + " was lost: " + e.what()));
        stopAll();
    } catch (const WireError &e) {
        failLocally(StableErrorCode::protocolMismatch, false, e.what());
    } catch (const std::exception &e) {
        failLocally(StableErrorCode::internal, false, e.what());
    }
}

void TransferWorker::sendToPeer(const Buffer &m)
{
    std::lock_guard lock(_sendMutex);
    _stream->send(m);
}

void TransferWorker::tellPeerAndClose(const Outcome &o)
{
    if (o.local && o.kind != Outcome::Kind::completed && !_hardAbort) {
        try {
            sendToPeer(o.kind == Outcome::Kind::cancelled ? encodeBare(MessageType::cancel)
                                                          : encodeFailure({o.code, o.retryable, o.message}));
        } catch (const std::exception &) {
            // the other side is gone already
        }
    }
    // Data still in flight from the other side is discarded until it has read the last message and
    // closed: closing over unread data would reset the connection and lose that message.
    if (_hardAbort)
        _stream->shutdownBoth();
    else
        _stream->closeGracefully(kLingerMs);
}

} // namespace wend
