#pragma once

// Marks a system operation in the foreground (a folder panel) so that presence is not restarted
// while the window loses focus to it. The presence lifecycle is the real one;
// PassThroughForegroundOperationGuard only runs the action.
#include <QCoroTask>

#include <functional>

namespace wendro::peer_transfer {

class ForegroundOperationGuard {
public:
    virtual ~ForegroundOperationGuard() = default;
    // Runs the action and gives its result or failure.
    virtual QCoro::Task<void> keepPresenceWhile(std::function<QCoro::Task<void>()> action) = 0;
};

class PassThroughForegroundOperationGuard : public ForegroundOperationGuard {
public:
    QCoro::Task<void> keepPresenceWhile(std::function<QCoro::Task<void>()> action) override
    {
        co_await action();
    }
};

} // namespace wendro::peer_transfer
