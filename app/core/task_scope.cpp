#include "core/task_scope.h"

namespace wendro::core {

TaskScope::~TaskScope()
{
    end();
}

void TaskScope::end()
{
    _state->open = false;
}

void TaskScope::spawn(QCoro::Task<void> task, QString context, DetachedFailure severity,
                      const QLoggingCategory &category)
{
    ++_state->running;
    runDetached(track(_state, std::move(task)), std::move(context), severity, category);
}

// The count is kept in the shared state, not in the scope, so a task that ends after its owner
// is gone touches nothing that went with it.
QCoro::Task<void> TaskScope::track(std::shared_ptr<State> state, QCoro::Task<void> task)
{
    struct Done {
        std::shared_ptr<State> state;
        ~Done()
        {
            if (--state->running != 0)
                return;
            auto waiters = std::exchange(state->drained, {});
            for (auto &waiter : waiters)
                waiter.set({});
        }
    } done{state};
    co_await std::move(task);
}

QCoro::Task<void> TaskScope::close()
{
    std::shared_ptr<State> state = _state;
    state->open = false;
    if (state->running == 0)
        co_return;
    channel::OneShotEvent drained;
    state->drained.push_back(drained);
    co_await drained;
}

} // namespace wendro::core
