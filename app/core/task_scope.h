#pragma once

// The two lifetime rules for coroutines, as the code follows them.
//
// An object's own coroutines take a token. The owner keeps a TaskScope as a member; every
//    coroutine it starts without awaiting goes through spawn(), and every member coroutine takes
//    a token before it first suspends and looks at it after every resumption:
//
//        const core::TaskScope::Token alive = _scope.token();
//        co_await something();
//        if (!alive)
//            co_return; // the owner is gone or closing: touch nothing of it
//
//    close() (from the owner's own close) ends every token and completes once every spawned task
//    has ended; the destructor ends the tokens without waiting. A task still suspended then is
//    not leaked into the owner: when it resumes, its token reads false and it returns.
//
// A coroutine of another object is awaited through a shared_ptr the awaiting frame holds.
//    Before it awaits a member coroutine of a service (a store, a repository), the caller copies
//    its shared_ptr to that service into its own frame:
//
//        const std::shared_ptr<PreferencesStore> store = _store;
//        const bool written = co_await store->setString(key, value);
//        if (!alive)
//            co_return;
//
//    so the service outlives its coroutine even when the caller's owner goes away meanwhile;
//    the service's coroutine needs no token of its own for as long as it is awaited that way.
//
// Coroutines take their parameters by value: a reference can die before the coroutine resumes.
// Where one takes a reference, a line beside it says why the object outlives the coroutine.
#include "channel/one_shot.h"
#include "core/error_reporter.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

namespace wendro::core {

class TaskScope {
    struct State {
        bool open = true;
        std::size_t running = 0;
        std::vector<channel::OneShotEvent> drained;
    };

public:
    class Token {
    public:
        // True while the scope that gave it is neither closed nor destroyed.
        explicit operator bool() const { return _state->open; }

    private:
        friend class TaskScope;
        explicit Token(std::shared_ptr<const State> state) : _state(std::move(state)) {}
        std::shared_ptr<const State> _state;
    };

    TaskScope() = default;
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;

    Token token() const { return Token(_state); }
    bool isOpen() const { return _state->open; }
    // Spawned tasks that have not ended yet.
    std::size_t running() const { return _state->running; }

    // Starts a task without awaiting it, owned by this scope until it ends. A failure that comes
    // out of it is reported as core::runDetached reports it. A task spawned after close() still
    // runs to its end (its tokens already read false) and is awaited by a later close().
    void spawn(QCoro::Task<void> task, QString context, DetachedFailure severity = DetachedFailure::fatal,
               const QLoggingCategory &category = lcErrors());

    // Ends every token, then completes once every spawned task has ended. May be awaited more
    // than once, and from several coroutines.
    QCoro::Task<void> close();

    // Ends every token without waiting.
    void end();

private:
    static QCoro::Task<void> track(std::shared_ptr<State> state, QCoro::Task<void> task);

    std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace wendro::core
