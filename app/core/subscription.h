#pragma once

// A cancellable stream subscription: what a listener holds while it listens to a stream of a
// service, and what the service's producer writes into.
//
// Listening. A service's watch operation returns a `Subscription<T>`. The listener keeps it,
// usually as a member, and reads it in one loop:
//
//     // member: core::Subscription<TransferSnapshot> _snapshots;
//     void Tracker::start()
//     {
//         _snapshots = _sessions->watch();
//         _scope.spawn(listen(), QStringLiteral("Tracker.listen"));
//     }
//     QCoro::Task<void> Tracker::listen()
//     {
//         try {
//             while (std::optional<TransferSnapshot> snapshot = co_await _snapshots.next())
//                 apply(*snapshot);
//         } catch (const core::PlatformException &error) {
//             ... // the stream failed; it is over
//         }
//         // Nothing given: the stream ended or was cancelled. Touch `this` only when the owner
//         // may still be alive (cancellation also happens from the owner's destructor).
//     }
//     QCoro::Task<void> Tracker::dispose() { _snapshots.cancel(); ... }
//
// `next()` gives the next item, nothing once the stream ended or was cancelled, and rethrows the
// stream's failure once (after which it gives nothing). `cancel()`, dropping the subscription
// or assigning another one to it ends the stream at once: a loop waiting in `next()` resumes
// right there with nothing, buffered items are dropped, and the producer is told to stop, so it
// never subscribes again for this listener. Cancelling twice, after the end or after a failure
// does nothing.
//
// Producing. A service makes the stream with `subscribe<T>(producer)`. The producer is a
// coroutine that receives a `StreamWriter<T>` and runs at once, until its first suspension:
//
//     core::Subscription<QList<NearbyPeer>> Repository::watchNearbyPeers()
//     {
//         return core::subscribe<QList<NearbyPeer>>([this](core::StreamWriter<QList<NearbyPeer>> out) {
//             return nearbyPeersLoop(std::move(out));
//         });
//     }
//
// The producer emits with `deliver()`; returning ends the stream, throwing fails it with that
// error. It checks `isCancelled()` after every wait of its own and returns when it is set. Its
// waits that the listener's cancel must cut short go through the writer: `wait(event)` for a
// one-shot event, `next(inner)` for another subscription (an engine stream turned into one with
// `subscribeGenerator`). Both give up at once when the listener cancels.
//
// `subscribeGenerator` adapts a `QCoro::AsyncGenerator`; `subscribeSignal` a Qt signal. A
// generator cannot be interrupted while it waits for its next item: its reader lets go of the
// subscription at once and drops the generator when that item (or the end) arrives.
//
// Everything runs on one thread (the UI thread). `liveSubscriptions()` counts the streams whose
// shared state is still held by a listener or a producer; a listener that cancelled and a
// producer that returned hold none.
#include "channel/one_shot.h"
#include "core/error_reporter.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace wendro::core {

// The item of a stream that only tells that something happened.
struct StreamEvent {};

// The number of stream states alive in the process.
int liveSubscriptions();

namespace detail {

class SubscriptionStateBase {
public:
    SubscriptionStateBase();
    ~SubscriptionStateBase();
    SubscriptionStateBase(const SubscriptionStateBase &) = delete;
    SubscriptionStateBase &operator=(const SubscriptionStateBase &) = delete;
};

template<typename T>
struct SubscriptionState : SubscriptionStateBase {
    std::deque<T> queue;
    std::exception_ptr error;
    bool ended = false;
    bool cancelled = false;
    // The listener waiting in next().
    std::optional<channel::OneShotEvent> listenerWaiter;
    // Cuts short the wait the producer is in; set only while it waits through the writer.
    std::function<void()> interruptProducer;

    bool isOver() const { return ended || cancelled; }

    void wakeListener()
    {
        if (listenerWaiter) {
            channel::OneShotEvent waiter = std::move(*listenerWaiter);
            listenerWaiter.reset();
            waiter.set({});
        }
    }

    void push(T item)
    {
        if (isOver())
            return;
        queue.push_back(std::move(item));
        wakeListener();
    }

    void finish(std::exception_ptr failure)
    {
        if (isOver())
            return;
        ended = true;
        error = std::move(failure);
        wakeListener();
    }

    void cancel()
    {
        if (cancelled)
            return;
        cancelled = true;
        queue.clear();
        error = nullptr;
        if (std::function<void()> interrupt = std::exchange(interruptProducer, {}))
            interrupt();
        wakeListener();
    }
};

} // namespace detail

template<typename T>
class StreamWriter;

template<typename T>
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<detail::SubscriptionState<T>> state) : _state(std::move(state)) {}
    ~Subscription() { cancel(); }

    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    Subscription(Subscription &&other) noexcept : _state(std::exchange(other._state, nullptr)) {}
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            std::shared_ptr<detail::SubscriptionState<T>> previous = std::exchange(_state, std::exchange(other._state, nullptr));
            if (previous)
                previous->cancel();
        }
        return *this;
    }

    // The next item; nothing once the stream is over. The stream's failure is thrown once.
    QCoro::Task<std::optional<T>> next()
    {
        // Held by the coroutine, not read through `this`: the subscription may be destroyed (and
        // so cancelled) while this waits.
        std::shared_ptr<detail::SubscriptionState<T>> state = _state;
        if (!state)
            co_return std::nullopt;
        for (;;) {
            if (state->cancelled)
                co_return std::nullopt;
            if (!state->queue.empty()) {
                T item = std::move(state->queue.front());
                state->queue.pop_front();
                co_return item;
            }
            if (state->ended) {
                if (std::exception_ptr error = std::exchange(state->error, nullptr))
                    std::rethrow_exception(error);
                co_return std::nullopt;
            }
            channel::OneShotEvent waiter;
            state->listenerWaiter = waiter;
            co_await waiter;
        }
    }

    // Ends the stream for this listener at once and lets go of it.
    void cancel()
    {
        if (std::shared_ptr<detail::SubscriptionState<T>> state = std::exchange(_state, nullptr))
            state->cancel();
    }

    // Not cancelled, and not yet ended or failed (items may still be buffered after the end).
    bool isActive() const { return _state && !_state->isOver(); }

private:
    template<typename>
    friend class StreamWriter;
    std::shared_ptr<detail::SubscriptionState<T>> _state;
};

// The producer's end of one stream.
template<typename T>
class StreamWriter {
public:
    explicit StreamWriter(std::shared_ptr<detail::SubscriptionState<T>> state) : _state(std::move(state)) {}

    bool isCancelled() const { return _state->cancelled; }

    // Delivers one item; false (and the item dropped) once the listener cancelled.
    bool deliver(T item)
    {
        if (_state->isOver())
            return false;
        _state->push(std::move(item));
        return !_state->cancelled;
    }

    // Waits for the event; false when the listener cancelled first (or had already).
    QCoro::Task<bool> wait(channel::OneShotEvent event)
    {
        std::shared_ptr<detail::SubscriptionState<T>> state = _state;
        if (state->cancelled)
            co_return false;
        channel::OneShotEvent woken;
        // The event may outlive this wait; the forwarder then lets it go when it fires.
        runDetached(forward(event, woken), QStringLiteral("StreamWriter.wait"));
        if (!woken.isSet()) {
            state->interruptProducer = [woken]() mutable { woken.set({}); };
            co_await woken;
            state->interruptProducer = {};
        }
        co_return !state->cancelled;
    }

    // The next item of an inner stream; nothing when it is over or the listener cancelled, in
    // which case the inner stream is cancelled too. The inner stream's failure is thrown.
    // `inner` by reference: it is used only before the first suspension, and afterwards only
    // its state, held weakly.
    template<typename U>
    QCoro::Task<std::optional<U>> next(Subscription<U> &inner)
    {
        std::shared_ptr<detail::SubscriptionState<T>> state = _state;
        if (state->cancelled) {
            inner.cancel();
            co_return std::nullopt;
        }
        std::weak_ptr<detail::SubscriptionState<U>> weakInner = inner._state;
        state->interruptProducer = [weakInner] {
            if (auto innerState = weakInner.lock())
                innerState->cancel();
        };
        std::exception_ptr failure;
        std::optional<U> item;
        try {
            item = co_await inner.next();
        } catch (...) {
            failure = std::current_exception();
        }
        state->interruptProducer = {};
        if (failure)
            std::rethrow_exception(failure);
        if (state->cancelled)
            co_return std::nullopt;
        co_return item;
    }

private:
    static QCoro::Task<void> forward(channel::OneShotEvent event, channel::OneShotEvent woken)
    {
        co_await event;
        woken.set({});
    }

    std::shared_ptr<detail::SubscriptionState<T>> _state;
};

namespace detail {

template<typename T, typename Producer>
QCoro::Task<void> runProducer(std::shared_ptr<SubscriptionState<T>> state, Producer producer)
{
    std::exception_ptr failure;
    try {
        co_await producer(StreamWriter<T>(state));
    } catch (...) {
        failure = std::current_exception();
    }
    state->finish(failure);
}

} // namespace detail

// A new stream whose producer starts now; see the top of this file.
template<typename T, typename Producer>
Subscription<T> subscribe(Producer producer)
{
    auto state = std::make_shared<detail::SubscriptionState<T>>();
    runDetached(detail::runProducer<T>(state, std::move(producer)), QStringLiteral("stream producer"));
    return Subscription<T>(state);
}

namespace detail {

template<typename T>
QCoro::Task<void> pumpGenerator(QCoro::AsyncGenerator<T> generator, std::weak_ptr<SubscriptionState<T>> target)
{
    std::exception_ptr failure;
    try {
        auto it = co_await generator.begin();
        while (it != generator.end()) {
            std::shared_ptr<SubscriptionState<T>> state = target.lock();
            if (!state || state->cancelled)
                co_return;
            state->push(*it);
            state.reset();
            co_await ++it;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::shared_ptr<SubscriptionState<T>> state = target.lock())
        state->finish(failure);
}

} // namespace detail

// The generator's items as a stream: read ahead on a coroutine of its own, which holds the
// stream's state only while it delivers (a cancelled subscription is released at once).
template<typename T>
Subscription<T> subscribeGenerator(QCoro::AsyncGenerator<T> generator)
{
    auto state = std::make_shared<detail::SubscriptionState<T>>();
    runDetached(detail::pumpGenerator<T>(std::move(generator), state), QStringLiteral("stream generator"));
    return Subscription<T>(state);
}

// One item per emission of a Qt signal while subscribed; `T` is made from the signal's first
// argument (`StreamEvent` ignores the arguments). The stream ends when the sender is
// destroyed; cancelling disconnects.
template<typename T = StreamEvent, typename Sender, typename Signal>
Subscription<T> subscribeSignal(Sender *sender, Signal signal)
{
    QPointer<QObject> guarded(sender);
    return subscribe<T>([guarded, signal](StreamWriter<T> out) -> QCoro::Task<void> {
        if (!guarded)
            co_return;
        channel::OneShotEvent destroyed;
        std::shared_ptr<StreamWriter<T>> writer = std::make_shared<StreamWriter<T>>(out);
        auto *sender = static_cast<Sender *>(guarded.data());
        QMetaObject::Connection emitted;
        if constexpr (std::is_same_v<T, StreamEvent>) {
            emitted = QObject::connect(sender, signal, sender, [writer](auto &&...) { writer->deliver(StreamEvent{}); });
        } else {
            // The item is made from the signal's first argument (a private signal adds a tag).
            emitted = QObject::connect(sender, signal, sender,
                                       [writer](const auto &first, auto &&...) { writer->deliver(T(first)); });
        }
        QMetaObject::Connection gone = QObject::connect(sender, &QObject::destroyed, sender,
                                                        [destroyed]() mutable { destroyed.set({}); });
        co_await out.wait(destroyed);
        QObject::disconnect(emitted);
        QObject::disconnect(gone);
    });
}

} // namespace wendro::core
