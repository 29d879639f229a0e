#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wendro::channel {

// A value that is delivered once and can be awaited by any number of coroutines.
// Copies share the same slot. The waiters are resumed inside set(); callers that need the
// resumption to happen from the event loop post set() there themselves.
template<typename T>
class OneShot {
public:
    OneShot() : _state(std::make_shared<State>()) {}

    bool isSet() const { return _state->value.has_value() || _state->error; }

    // Later calls after the first are ignored.
    void set(T value)
    {
        if (isSet())
            return;
        _state->value.emplace(std::move(value));
        resumeAll();
    }

    void fail(std::exception_ptr error)
    {
        if (isSet())
            return;
        _state->error = std::move(error);
        resumeAll();
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->value.has_value() || state->error; }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
            T await_resume()
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                return *state->value;
            }
        };
        return Awaiter{_state};
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

    void resumeAll()
    {
        auto state = _state; // the last waiter may drop the final copy
        auto waiters = std::exchange(state->waiters, {});
        for (auto h : waiters)
            h.resume();
    }

    std::shared_ptr<State> _state;
};

// A one-shot signal without a value.
struct Done {};
using OneShotEvent = OneShot<Done>;

} // namespace wendro::channel
