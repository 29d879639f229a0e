#pragma once

// Reads an asynchronous stream to its end in the background, keeping every item, whether it
// ended and the failure it ended with.
#include "core/subscription.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>

#include <exception>
#include <memory>

namespace wendro::test {

template<typename T>
struct Collected {
    QList<T> items;
    bool ended = false;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<void> collectInto(QCoro::AsyncGenerator<T> stream, std::shared_ptr<Collected<T>> out)
{
    try {
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            out->items.append(*it);
            co_await ++it;
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->ended = true;
}

template<typename T>
QCoro::Task<void> collectInto(core::Subscription<T> stream, std::shared_ptr<Collected<T>> out)
{
    try {
        while (std::optional<T> item = co_await stream.next())
            out->items.append(*item);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->ended = true;
}

} // namespace wendro::test
