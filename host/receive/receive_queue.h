#pragma once

// The one serial worker that does the receive side's file work (creating, flushing, renaming and
// deleting below receive folders), so that an unlink of gigabytes never holds the main thread.
// Work runs in the order queued; what comes back of it runs on the thread that made the queue,
// in the same order.
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace wendro::host {

class ReceiveQueue {
public:
    // The owner thread is the calling one.
    ReceiveQueue();
    // Waits for the work still queued; what would come back of it is dropped.
    ~ReceiveQueue();
    ReceiveQueue(const ReceiveQueue &) = delete;
    ReceiveQueue &operator=(const ReceiveQueue &) = delete;

    // Runs `work` on the worker after everything queued before it; then `done` with its result
    // on the owner thread, after the `done` of everything queued before. `work` must not throw.
    template<typename T>
    void run(std::function<T()> work, std::function<void(T)> done)
    {
        auto value = std::make_shared<T>();
        post([work = std::move(work), value] { *value = work(); },
             [done = std::move(done), value]() mutable { done(std::move(*value)); });
    }
    // Runs `work` on the worker after everything queued before it; then `done` (when given) on
    // the owner thread, in order.
    void post(std::function<void()> work, std::function<void()> done = {});

    // Runs `work` on the worker after everything queued before it and waits for it; an
    // exception it throws is thrown here.
    void runAndWait(const std::function<void()> &work);

    // Waits until everything queued has run, then runs on this thread every `done` still due, in
    // order: nothing queued is left half-done. Owner thread only.
    void finish();

private:
    // Runs the `done` calls that are due, in order. Owner thread only.
    void settle();

    QThreadPool _worker;
    // Receives the calls that settle on the owner thread; posted events die with it.
    std::unique_ptr<QObject> _context;
    QMutex _mutex;
    // Guarded by `_mutex`: the `done` of work that has run, in order.
    std::deque<std::function<void()>> _due;
};

} // namespace wendro::host
