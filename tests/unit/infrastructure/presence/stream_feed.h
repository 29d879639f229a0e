#pragma once

// A stream a test feeds by hand: items pushed are delivered in order; end() or fail() finishes it.
#include "channel/one_shot.h"

#include <QCoroAsyncGenerator>

#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>

namespace wendro::test {

template<typename T>
struct Feed {
    std::deque<T> items;
    channel::OneShotEvent wake;
    bool ended = false;
    std::exception_ptr error;
    int listeners = 0;

    void push(T item)
    {
        items.push_back(std::move(item));
        poke();
    }
    void end()
    {
        ended = true;
        poke();
    }
    void fail(const char *message)
    {
        error = std::make_exception_ptr(std::runtime_error(message));
        poke();
    }
    void poke()
    {
        channel::OneShotEvent w = wake;
        wake = channel::OneShotEvent();
        w.set({});
    }
};

template<typename T>
QCoro::AsyncGenerator<T> generate(std::shared_ptr<Feed<T>> feed)
{
    ++feed->listeners;
    for (;;) {
        while (feed->items.empty()) {
            if (feed->error)
                std::rethrow_exception(feed->error);
            if (feed->ended)
                co_return;
            channel::OneShotEvent w = feed->wake;
            co_await w;
        }
        T item = std::move(feed->items.front());
        feed->items.pop_front();
        co_yield item;
    }
}

} // namespace wendro::test
