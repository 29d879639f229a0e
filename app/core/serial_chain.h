#pragma once

#include "channel/one_shot.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendro::core {

// A chain of operations that must not overlap: each appended step starts after every step
// before it has ended, whether that one succeeded or failed. The caller of run() gets that
// step's own result or failure.
class SerialChain {
public:
    SerialChain() = default;
    SerialChain(const SerialChain &) = delete;
    SerialChain &operator=(const SerialChain &) = delete;

    template<typename Fn>
    auto run(Fn step) -> std::invoke_result_t<Fn>
    {
        using TaskT = std::invoke_result_t<Fn>;
        channel::OneShotEvent previous = _tail;
        channel::OneShotEvent mine;
        _tail = mine;
        return runAfter<TaskT>(std::move(previous), std::move(mine), std::move(step));
    }

    // Completes once every step appended so far has ended; never fails.
    QCoro::Task<void> idle()
    {
        channel::OneShotEvent tail = _tail;
        co_await tail;
    }

private:
    template<typename TaskT, typename Fn>
    static TaskT runAfter(channel::OneShotEvent previous, channel::OneShotEvent mine, Fn step)
    {
        co_await previous;
        struct Release {
            channel::OneShotEvent event;
            ~Release() { event.set({}); }
        } release{mine};
        co_return co_await step();
    }

    channel::OneShotEvent _tail = completed();

    static channel::OneShotEvent completed()
    {
        channel::OneShotEvent e;
        e.set({});
        return e;
    }
};

// Joins concurrent callers of one operation: while a run is in flight, run() returns a task that
// completes with that same run's result or failure instead of starting another.
template<typename T>
class SingleFlight {
public:
    // The run's slot is held by the coroutine, not read back from the object after the
    // operation: the object may be gone by the time the operation ends.
    template<typename Fn>
    QCoro::Task<T> run(Fn operation)
    {
        std::shared_ptr<State> state = _state;
        if (state->inFlight) {
            channel::OneShot<Slot> pending = *state->inFlight;
            Slot slot = co_await pending;
            co_return unwrap(std::move(slot));
        }
        channel::OneShot<Slot> mine;
        state->inFlight = mine;
        Slot slot;
        try {
            if constexpr (std::is_void_v<T>)
                co_await operation();
            else
                slot.value.emplace(co_await operation());
        } catch (...) {
            slot.error = std::current_exception();
        }
        state->inFlight.reset();
        mine.set(slot);
        co_return unwrap(std::move(slot));
    }

    bool isRunning() const { return _state->inFlight.has_value(); }

private:
    struct Slot {
        std::conditional_t<std::is_void_v<T>, std::optional<channel::Done>, std::optional<T>> value;
        std::exception_ptr error;
    };
    struct State {
        std::optional<channel::OneShot<Slot>> inFlight;
    };

    static T unwrap(Slot slot)
    {
        if (slot.error)
            std::rethrow_exception(slot.error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*slot.value);
    }

    std::shared_ptr<State> _state = std::make_shared<State>();
};

// Tickets for long user operations: a result whose ticket is no longer current is stale.
class TicketCounter {
public:
    quint64 next() { return ++_current; }
    quint64 current() const { return _current; }
    bool isCurrent(quint64 ticket) const { return ticket == _current; }
    // Makes every ticket handed out so far stale.
    void invalidate() { ++_current; }

private:
    quint64 _current = 0;
};

} // namespace wendro::core
