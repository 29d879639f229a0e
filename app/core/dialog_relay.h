#pragma once

// The wait for a dialog that may stay open longer than the object that opened it (a picker
// left open through the shutdown). The owner keeps the pending answer and awaits it; the relay,
// spawned apart from the owner's own tasks, awaits the dialog and hands its answer on. When the
// owner closes or goes away it answers the pending answer as closed (answerClosed), and what the
// dialog gives after that is handed to `releaseLate` instead, so that nothing it picked is kept.
#include "channel/one_shot.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace wendro::core {

// What a dialog gave: a value, nothing (the user cancelled) or a failure; `closed` when its
// owner closed or went away while the dialog was open.
template<typename T>
struct DialogAnswer {
    std::optional<T> value;
    std::exception_ptr error;
    bool closed = false;
};

// Awaits `dialog` and sets `answer` with what it gave, unless the answer was already set (the
// owner answered it as closed): then a value it gave goes to `releaseLate`. Takes everything by
// value, since it may outlast the owner.
template<typename T>
QCoro::Task<void> relayDialog(QCoro::Task<std::optional<T>> dialog, channel::OneShot<DialogAnswer<T>> answer,
                              std::function<QCoro::Task<void>(T)> releaseLate)
{
    DialogAnswer<T> got;
    try {
        got.value = co_await std::move(dialog);
    } catch (...) {
        got.error = std::current_exception();
    }
    if (!answer.isSet()) {
        answer.set(std::move(got));
        co_return;
    }
    if (got.value && releaseLate) {
        QCoro::Task<void> releasing = releaseLate(std::move(*got.value));
        co_await std::move(releasing);
    }
}

// Answers the pending answer, if any, as closed and forgets it.
template<typename T>
void answerClosed(std::optional<channel::OneShot<DialogAnswer<T>>> &pending)
{
    if (!pending)
        return;
    DialogAnswer<T> closed;
    closed.closed = true;
    std::exchange(pending, std::nullopt)->set(closed);
}

} // namespace wendro::core
