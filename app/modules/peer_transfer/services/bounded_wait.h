#pragma once

// The bounded waits of the coordinators' dispose: a dispose waits for what is still running at
// most a limit (a folder picker or a prompt may stay open through the shutdown), then goes on.
#include "channel/one_shot.h"
#include "core/error_reporter.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace wendro::peer_transfer {

// Sets `done` once the task has ended, however it ended.
inline QCoro::Task<void> setWhenDone(QCoro::Task<void> task, channel::OneShotEvent done)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    if (!done.isSet())
        done.set({});
}

// Waits for the event, but not past the deadline; true when the event came first. `context`
// names the forwarding of the event in the failure log.
inline QCoro::Task<bool> waitUntil(channel::OneShotEvent event, QDeadlineTimer deadline, QString context)
{
    if (event.isSet())
        co_return true;
    channel::OneShotEvent woken;
    // Deleted on a later turn: the timer's own signal may be what resumes this coroutine.
    std::shared_ptr<QTimer> timer(new QTimer, [](QTimer *t) { t->deleteLater(); });
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [woken]() mutable {
        if (!woken.isSet())
            woken.set({});
    });
    timer->start(std::max<qint64>(0, deadline.remainingTime()));
    core::runDetached(
        [](channel::OneShotEvent from, channel::OneShotEvent to) -> QCoro::Task<void> {
            co_await from;
            if (!to.isSet())
                to.set({});
        }(event, woken),
        std::move(context));
    co_await woken;
    timer->stop();
    co_return event.isSet();
}

} // namespace wendro::peer_transfer
