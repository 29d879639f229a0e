#pragma once

// Helpers for tests that drive coroutines and the event loop.
#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <functional>

namespace wendro::test {

// Runs a task to completion on the test's event loop and gives its result (or rethrows).
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

inline void await(QCoro::Task<void> task)
{
    QCoro::waitFor(std::move(task));
}

// Processes events until the predicate holds or the time is up; returns the predicate.
inline bool spinUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets queued calls run once without waiting for anything in particular.
inline void drainEvents(int rounds = 5)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace wendro::test
