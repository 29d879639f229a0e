#pragma once

// The one background thread on which every SQLite statement of the application runs. Both
// database files (the transfer history and the device groups) share one worker, made by the
// composition root and handed to each repository. The thread that made the worker (the UI
// thread) calls run() and awaits the result; the work itself never touches the event loop of
// the caller, and its result or failure comes back through that event loop.
#include "channel/one_shot.h"

#include <QCoroTask>
#include <QObject>

class QThread;

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendro::core {

class DatabaseWorker {
public:
    // Starts the thread, named "wendro-database".
    DatabaseWorker();
    // Runs every job posted so far, then stops and joins the thread. Awaiters of jobs whose
    // results arrive after the worker is gone are never resumed.
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker &) = delete;
    DatabaseWorker &operator=(const DatabaseWorker &) = delete;

    // Runs `job` on the worker thread, after every job posted before it, and completes on the
    // calling thread's event loop with the job's result or its exception. Call from the thread
    // that made the worker. `job` is taken by value: it outlives the caller's frame.
    template<typename Fn>
    auto run(Fn job) -> QCoro::Task<std::invoke_result_t<Fn>>
    {
        using R = std::invoke_result_t<Fn>;
        using Slot = std::conditional_t<std::is_void_v<R>, channel::Done, R>;
        channel::OneShot<Slot> reply;
        // Held through a shared pointer so that move-only jobs fit into the queued call.
        auto holder = std::make_shared<std::optional<Fn>>(std::move(job));
        QObject *context = _replyContext.get();
        post([holder, reply, context]() {
            std::optional<Slot> value;
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) {
                    (**holder)();
                    value.emplace();
                } else {
                    value.emplace((**holder)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // The job's captures go here, on the worker, before the result is handed back.
            holder->reset();
            deliver(context, [reply, value = std::move(value), error]() mutable {
                if (error)
                    reply.fail(error);
                else
                    reply.set(std::move(*value));
            });
        });
        if constexpr (std::is_void_v<R>)
            co_await reply;
        else {
            // Kept in a local first: g++ 12 destroys the value of "co_return co_await" twice.
            Slot value = co_await reply;
            co_return value;
        }
    }

private:
    void post(std::function<void()> job);
    static void deliver(QObject *context, std::function<void()> resume);

    std::unique_ptr<QThread> _thread;
    // Lives on the worker thread; jobs are queued calls on it.
    std::unique_ptr<QObject> _jobContext;
    // Lives on the calling thread; results are queued calls on it. It outlives the thread, so
    // a job never posts to a destroyed context.
    std::unique_ptr<QObject> _replyContext;
};

} // namespace wendro::core
