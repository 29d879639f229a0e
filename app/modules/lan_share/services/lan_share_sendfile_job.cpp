#include "modules/lan_share/services/lan_share_sendfile_job.h"

#include <QMetaObject>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wendro::lan_share {

namespace {

// Progress goes to the job's thread at most this often; every report wakes that thread.
constexpr std::chrono::milliseconds kReportInterval{20};
// The most one sendfile call is asked to move. A call asked for the whole range keeps the
// thread in the kernel for as long as the socket takes bytes, and a single download on loopback
// ran at 0.8 times the speed of a server that sends in 2 MiB calls; calls of 128-512 KiB ran
// at 1.0-1.1 times its speed, and they let a cancel be seen between them.
constexpr std::int64_t kSendfileChunk = std::int64_t(256) << 10;

} // namespace

struct LanShareSendfileJob::Shared {
    std::mutex mutex;
    // The job to report to; cleared when the job goes away, so later reports are dropped.
    QObject *receiver = nullptr;
    LanShareSendfileJob *job = nullptr;
    int socketFd = -1;
    int fileFd = -1;
    bool socketClosed = false;
    std::atomic<bool> cancelled{false};
    QByteArray head;
    std::int64_t offset = 0;
    std::int64_t count = 0;
    std::chrono::milliseconds stallTimeout{60000};

    template<typename Fn>
    void post(Fn fn)
    {
        std::lock_guard lock(mutex);
        if (receiver)
            QMetaObject::invokeMethod(receiver, [job = job, fn = std::move(fn)] { fn(job); }, Qt::QueuedConnection);
    }
};

LanShareSendfileJob::LanShareSendfileJob(int socketFd, int fileFd, QByteArray head, std::int64_t offset, std::int64_t count,
                                         std::chrono::milliseconds stallTimeout, QObject *parent)
    : QObject(parent), _shared(std::make_shared<Shared>())
{
    _shared->receiver = this;
    _shared->job = this;
    _shared->socketFd = ::fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    _shared->fileFd = ::fcntl(fileFd, F_DUPFD_CLOEXEC, 0);
    _shared->head = std::move(head);
    _shared->offset = offset;
    _shared->count = count;
    _shared->stallTimeout = stallTimeout;
    connect(this, &LanShareSendfileJob::progressed, this, [this](qint64 sent) { _reportedBytes = sent; });
}

LanShareSendfileJob::~LanShareSendfileJob()
{
    {
        std::lock_guard lock(_shared->mutex);
        _shared->receiver = nullptr;
    }
    cancel();
    if (!_ended.isSet()) {
        // The sender's own end will be dropped; the waiter is resumed from the event loop, never
        // inside the destruction of the job or of what owns it.
        setFromEventLoop(_ended, Result{End::cancelled, _reportedBytes, false});
    }
    if (!_started) {
        if (_shared->socketFd >= 0)
            ::close(_shared->socketFd);
        if (_shared->fileFd >= 0)
            ::close(_shared->fileFd);
    }
}

void LanShareSendfileJob::start()
{
    _started = true;
    std::thread(&LanShareSendfileJob::run, _shared).detach();
}

void LanShareSendfileJob::cancel()
{
    _shared->cancelled = true;
    std::lock_guard lock(_shared->mutex);
    if (_started && !_shared->socketClosed && _shared->socketFd >= 0)
        ::shutdown(_shared->socketFd, SHUT_RDWR);
}

void LanShareSendfileJob::run(std::shared_ptr<Shared> shared)
{
    // A peer that closed makes sendfile raise SIGPIPE on this thread; it is taken back below.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

    const int sock = shared->socketFd;
    const int file = shared->fileFd;
    End end = End::completed;
    bool headSent = false;
    std::int64_t sent = 0;
    std::int64_t reported = 0;
    auto lastReport = std::chrono::steady_clock::now();
    auto report = [&] {
        if (sent == reported)
            return;
        reported = sent;
        lastReport = std::chrono::steady_clock::now();
        shared->post([sent](LanShareSendfileJob *job) { Q_EMIT job->progressed(sent); });
    };

    // Waits until the socket takes more bytes; false with `end` set when it will not. Bytes not
    // reported yet are reported once the wait outlasts the report interval, so a client that
    // stops reading shows how far it got, while a client that is merely behind for a moment
    // (every few hundred kilobytes at full speed) costs no report.
    auto waitWritable = [&]() -> bool {
        using namespace std::chrono;
        const auto waitStarted = steady_clock::now();
        for (;;) {
            if (shared->cancelled) {
                end = End::cancelled;
                return false;
            }
            const auto now = steady_clock::now();
            const auto stallLeft = duration_cast<milliseconds>(shared->stallTimeout - (now - waitStarted));
            if (stallLeft <= milliseconds(0)) {
                end = End::stalled;
                return false;
            }
            auto timeout = stallLeft;
            if (sent != reported)
                timeout = std::clamp(duration_cast<milliseconds>(kReportInterval - (now - lastReport)) + milliseconds(1),
                                     milliseconds(1), stallLeft);
            pollfd p{sock, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                if (sent != reported && steady_clock::now() - lastReport >= kReportInterval)
                    report();
                continue;
            }
            if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                end = shared->cancelled ? End::cancelled : End::failed;
                return false;
            }
            return true;
        }
    };

    if (sock < 0 || file < 0)
        end = End::failed;

    qsizetype headOffset = 0;
    while (end == End::completed && headOffset < shared->head.size()) {
        if (shared->cancelled) {
            end = End::cancelled;
            break;
        }
        const ssize_t n = ::send(sock, shared->head.constData() + headOffset, static_cast<size_t>(shared->head.size() - headOffset), MSG_NOSIGNAL);
        if (n > 0) {
            headOffset += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable())
                break;
        } else {
            end = shared->cancelled ? End::cancelled : End::failed;
        }
    }
    headSent = end == End::completed;

    off_t position = static_cast<off_t>(shared->offset);
    while (end == End::completed && sent < shared->count) {
        if (shared->cancelled) {
            end = End::cancelled;
            break;
        }
        const std::int64_t want = std::min<std::int64_t>(shared->count - sent, kSendfileChunk);
        const ssize_t n = ::sendfile(sock, file, &position, static_cast<size_t>(want));
        if (n > 0) {
            sent += n;
            if (std::chrono::steady_clock::now() - lastReport >= kReportInterval)
                report();
        } else if (n == 0) {
            // The file ended before the range did: it shrank since it was measured.
            end = End::failed;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitWritable();
        } else {
            end = shared->cancelled ? End::cancelled : End::failed;
        }
    }

    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->socketClosed = true;
        ::close(sock);
    }
    if (file >= 0)
        ::close(file);
    shared->post([end, sent, headSent](LanShareSendfileJob *job) {
        Q_EMIT job->progressed(sent);
        // Copied first: the waiter resumed here may delete the job.
        channel::OneShot<Result> ended = job->_ended;
        ended.set(Result{end, sent, headSent});
    });
}

} // namespace wendro::lan_share
