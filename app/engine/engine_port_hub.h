#pragma once

// The application's receiving ports for engine messages. The engine posts from its own threads;
// every message is copied at once and delivered on the UI thread, in posting order per port.
#include "channel/channel_value.h"
#include "channel/one_shot.h"
#include "engine/abi/wend_transfer_ffi.h"

#include <QCoroTask>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QQueue>

#include <functional>
#include <memory>

namespace wendro::engine {

// Converts a posted message into a channel value (deep copy).
channel::ChannelValue valueFromMessage(const WendValue &message);

class EnginePortHub : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<void(channel::ChannelValue)>;

    // Process-wide: the engine reaches it through one plain C function.
    static EnginePortHub &instance();
    // The message-posting function handed to the engine. Callable from any thread; false when
    // the port is closed or unknown.
    static bool postMessage(WendPort port, const WendValue *message);

    // UI thread only.
    WendPort open(Receiver receiver);
    void close(WendPort port);
    bool isOpen(WendPort port) const;
    // After this no message is accepted any more.
    void shutDown();

private:
    EnginePortHub() = default;
    bool accept(WendPort port, channel::ChannelValue value);
    void deliver(WendPort port, const channel::ChannelValue &value);

    mutable QMutex _mutex;
    QHash<WendPort, Receiver> _receivers;
    WendPort _nextPort = 1;
    bool _shutDown = false;
};

// A port for exactly one reply; closed when the reply arrived or the port is dropped.
class ReplyPort {
public:
    ReplyPort();
    ~ReplyPort();
    ReplyPort(const ReplyPort &) = delete;
    ReplyPort &operator=(const ReplyPort &) = delete;

    WendPort port() const { return _port; }
    QCoro::Task<channel::ChannelValue> reply();

private:
    WendPort _port;
    channel::OneShot<channel::ChannelValue> _reply;
};

// A port that accepts many messages and buffers them until they are taken. Closed when dropped.
class SinkPort {
public:
    SinkPort();
    ~SinkPort();
    SinkPort(const SinkPort &) = delete;
    SinkPort &operator=(const SinkPort &) = delete;

    WendPort port() const { return _state->port; }
    // The next message, in order; waits while none is buffered.
    QCoro::Task<channel::ChannelValue> next();
    qsizetype buffered() const { return _state->queue.size(); }
    void close();
    // Ends the stream with this error once the buffered messages have been taken.
    void fail(std::exception_ptr error);

private:
    struct State {
        WendPort port = 0;
        QQueue<channel::ChannelValue> queue;
        std::exception_ptr error;
        std::optional<channel::OneShotEvent> waiter;
        void wake();
    };
    std::shared_ptr<State> _state;
};

} // namespace wendro::engine
