/*
 * Serialises work on a one-thread pool and brings each completion back to the thread that built
 * the queue. A task that has run puts its completion in a mutex-guarded deque and posts a settling
 * call to the context object, which empties the deque in order.
 */
#include "host/receive/receive_queue.h"

#include <QMutexLocker>

#include <future>

namespace wendro::host {

ReceiveQueue::ReceiveQueue() : _context(std::make_unique<QObject>())
{
    _worker.setMaxThreadCount(1);
    // The thread stays for the queue's life: no new thread per burst of work.
    _worker.setExpiryTimeout(-1);
    _worker.setObjectName(QStringLiteral("wend.transfer.linux.receive"));
}

ReceiveQueue::~ReceiveQueue()
{
    _worker.waitForDone();
}

void ReceiveQueue::post(std::function<void()> work, std::function<void()> done)
{
    _worker.start([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        if (!done)
            return;
        {
            QMutexLocker lock(&_mutex);
            _due.push_back(std::move(done));
        }
        // The context outlives every task: the destructor waits for them before it goes.
        QMetaObject::invokeMethod(_context.get(), [this] { settle(); }, Qt::QueuedConnection);
    });
}

void ReceiveQueue::runAndWait(const std::function<void()> &work)
{
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // References to locals hold here because the caller blocks below until the promise is set.
    // Called from the worker itself, this would wait forever.
    _worker.start([&work, &finished] {
        try {
            work();
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    done.get();
}

void ReceiveQueue::settle()
{
    for (;;) {
        std::function<void()> done;
        {
            QMutexLocker lock(&_mutex);
            if (_due.empty())
                return;
            done = std::move(_due.front());
            _due.pop_front();
        }
        // Called with the mutex released, so the worker can append meanwhile and a completion may
        // itself call finish.
        done();
    }
}

void ReceiveQueue::finish()
{
    _worker.waitForDone();
    // Settling calls still posted find the deque empty and return.
    settle();
}

} // namespace wendro::host
