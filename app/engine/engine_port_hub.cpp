/*
 * Carries messages from engine threads to receivers on the UI thread. postMessage copies a message
 * into a ChannelValue, accept checks the port and queues the value, and deliver looks the port up
 * again and runs its receiver. A mutex guards the port table, since posting threads read it while
 * ports are opened and closed. ReplyPort and SinkPort build on this to make a single reply or a
 * queue of messages awaitable.
 */
#include "engine/engine_port_hub.h"

#include <QMetaObject>

namespace wendro::engine {

channel::ChannelValue valueFromMessage(const WendValue &message)
{
    switch (message.type) {
    case WEND_VALUE_BOOL:
        return channel::ChannelValue(message.value.as_bool);
    case WEND_VALUE_INT64:
        return channel::ChannelValue(static_cast<long long>(message.value.as_int64));
    case WEND_VALUE_DOUBLE:
        return channel::ChannelValue(message.value.as_double);
    case WEND_VALUE_STRING:
        return channel::ChannelValue(QString::fromUtf8(message.value.as_string ? message.value.as_string : ""));
    case WEND_VALUE_BYTES: {
        const auto length = message.value.as_bytes.length;
        if (length <= 0 || !message.value.as_bytes.data)
            return channel::ChannelValue(QByteArray());
        return channel::ChannelValue(
            QByteArray(reinterpret_cast<const char *>(message.value.as_bytes.data), static_cast<qsizetype>(length)));
    }
    case WEND_VALUE_ARRAY: {
        channel::ChannelList items;
        const auto length = message.value.as_array.length;
        for (std::int64_t i = 0; i < length && message.value.as_array.values; ++i) {
            // A null element stays as a null value, so later items keep their positions.
            const WendValue *item = message.value.as_array.values[i];
            items.append(item ? valueFromMessage(*item) : channel::ChannelValue());
        }
        return channel::ChannelValue(std::move(items));
    }
    default:
        return channel::ChannelValue();
    }
}

// The hub lives in the thread that makes the first call, and queued deliveries run there, so that
// call has to come from the UI thread.
EnginePortHub &EnginePortHub::instance()
{
    // Never destroyed: engine threads may still post while the process exits.
    static auto *hub = new EnginePortHub();
    return *hub;
}

bool EnginePortHub::postMessage(WendPort port, const WendValue *message)
{
    if (!message)
        return false;
    try {
        return instance().accept(port, valueFromMessage(*message));
    } catch (...) {
        return false; // nothing crosses back into the engine
    }
}

bool EnginePortHub::accept(WendPort port, channel::ChannelValue value)
{
    {
        QMutexLocker lock(&_mutex);
        if (_shutDown || !_receivers.contains(port))
            return false;
    }
    QMetaObject::invokeMethod(
        this, [this, port, value = std::move(value)] { deliver(port, value); }, Qt::QueuedConnection);
    return true;
}

void EnginePortHub::deliver(WendPort port, const channel::ChannelValue &value)
{
    Receiver receiver;
    {
        QMutexLocker lock(&_mutex);
        auto it = _receivers.constFind(port);
        if (it == _receivers.constEnd())
            return; // closed after the message was posted: it is lost
        // Copied so that it runs without the lock: a receiver may open or close ports, which would
        // deadlock on this non-recursive mutex.
        receiver = it.value();
    }
    receiver(value);
}

WendPort EnginePortHub::open(Receiver receiver)
{
    QMutexLocker lock(&_mutex);
    // Numbers are not reused, so a late message for a closed port cannot reach a newer receiver.
    const WendPort port = _nextPort++;
    _receivers.insert(port, std::move(receiver));
    return port;
}

void EnginePortHub::close(WendPort port)
{
    QMutexLocker lock(&_mutex);
    _receivers.remove(port);
}

bool EnginePortHub::isOpen(WendPort port) const
{
    QMutexLocker lock(&_mutex);
    return _receivers.contains(port);
}

void EnginePortHub::shutDown()
{
    QMutexLocker lock(&_mutex);
    _shutDown = true;
    _receivers.clear();
}

ReplyPort::ReplyPort()
{
    channel::OneShot<channel::ChannelValue> reply = _reply;
    _port = EnginePortHub::instance().open([reply](channel::ChannelValue value) mutable { reply.set(std::move(value)); });
}

ReplyPort::~ReplyPort()
{
    EnginePortHub::instance().close(_port);
}

QCoro::Task<channel::ChannelValue> ReplyPort::reply()
{
    channel::OneShot<channel::ChannelValue> reply = _reply;
    channel::ChannelValue value = co_await reply;
    // Reads a member after the wait, so the ReplyPort must outlive this coroutine; the runtime's
    // callers hold it in their own coroutine frames.
    EnginePortHub::instance().close(_port);
    co_return value;
}

SinkPort::SinkPort() : _state(std::make_shared<State>())
{
    // Weak, so the hub's table does not keep the queue of a dropped sink alive.
    std::weak_ptr<State> weak = _state;
    _state->port = EnginePortHub::instance().open([weak](channel::ChannelValue value) {
        auto state = weak.lock();
        if (!state)
            return;
        state->queue.enqueue(std::move(value));
        state->wake();
    });
}

void SinkPort::State::wake()
{
    if (waiter) {
        // The slot is emptied before set, so a next that resumes inside set can store its new
        // waiter without losing it.
        auto pending = std::move(*waiter);
        waiter.reset();
        pending.set({});
    }
}

void SinkPort::fail(std::exception_ptr error)
{
    if (!_state->error)
        _state->error = std::move(error);
    _state->wake();
}

SinkPort::~SinkPort()
{
    close();
}

void SinkPort::close()
{
    EnginePortHub::instance().close(_state->port);
}

QCoro::Task<channel::ChannelValue> SinkPort::next()
{
    auto state = _state;
    while (state->queue.isEmpty()) {
        // Tested only with an empty queue: with two items buffered before fail, two calls return
        // them and the third throws. The error stays, so further calls throw too.
        if (state->error)
            std::rethrow_exception(state->error);
        channel::OneShotEvent arrived;
        // There is one slot, so a second next must not start while another is waiting.
        state->waiter = arrived;
        co_await arrived;
    }
    co_return state->queue.dequeue();
}

} // namespace wendro::engine
