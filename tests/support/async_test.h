#pragma once

// Helpers for tests that drive coroutines and the event loop.
#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>

namespace wendro::test {

// Runs a task to completion on the test's event loop and gives its result, or rethrows its
// failure. (QCoro::waitFor alone never returns when the task fails.)
template<typename T>
T await(QCoro::Task<T> task)
{
    std::exception_ptr error;
    std::optional<T> result;
    QCoro::waitFor([](QCoro::Task<T> task, std::exception_ptr &error, std::optional<T> &result) -> QCoro::Task<void> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            error = std::current_exception();
        }
    }(std::move(task), error, result));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<void> task)
{
    std::exception_ptr error;
    QCoro::waitFor([](QCoro::Task<void> task, std::exception_ptr &error) -> QCoro::Task<void> {
        try {
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
    }(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

// Processes events until the predicate holds or the time is up; returns the predicate, which
// the caller checks (a wait that ran out is a failure, not a state to carry on from).
[[nodiscard]] inline bool spinUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Processes events for `ms` milliseconds: for waits whose point is that time passes (a timer
// that must not fire yet, a window in which nothing may arrive).
inline void runEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Lets queued calls run once without waiting for anything in particular.
inline void drainEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace wendro::test
