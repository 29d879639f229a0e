#pragma once

// The bridge runtime over one opened engine library: argument buffers, reply and stream ports,
// the call-back handler port and the table of call-backs handed to the engine.
#include "engine/bridge_codec.h"
#include "engine/engine_errors.h"
#include "engine/engine_library.h"
#include "engine/engine_port_hub.h"
#include "engine/platform_callback.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QHash>

#include <memory>

namespace wendro::engine {

// The decoded reply of a call (framed as an action byte, then the payload).
template<typename R>
R decodeReply(const channel::ChannelValue &message, bool hasErrorDecoder);
// One stream item; absent at the end of the stream.
template<typename T>
std::optional<T> decodeStreamItem(const channel::ChannelValue &message);

class EngineRuntime {
public:
    explicit EngineRuntime(EngineLibrary &library);
    ~EngineRuntime();
    EngineRuntime(const EngineRuntime &) = delete;
    EngineRuntime &operator=(const EngineRuntime &) = delete;

    EngineLibrary &library() { return _library; }
    BufferFunctions bufferFunctions();

    // Registers a call-back with the engine; the handle goes into the call's arguments.
    Callback registerCallback(PlatformCallback callback);
    qsizetype callbackCount() const { return _callbacks.size(); }

    // One call: arguments encoded into an engine buffer, dispatched, the reply awaited and decoded.
    template<typename Args, typename R>
    QCoro::Task<R> call(FunctionId id, Args args, bool hasErrorDecoder = true)
    {
        ReplyPort reply;
        dispatchArgs(id, reply.port(), args);
        channel::ChannelValue message = co_await reply.reply();
        co_return decodeReply<R>(message, hasErrorDecoder);
    }

    // One stream: the sink is created and the call dispatched at once; items are buffered until
    // the returned stream is listened to. An error reply of the call itself ends the stream with
    // that error after the items already buffered.
    template<typename Args, typename Item>
    QCoro::AsyncGenerator<Item> stream(FunctionId id, Args args)
    {
        auto sink = std::make_shared<SinkPort>();
        args.sink = Sink{sink->port()};
        auto reply = std::make_shared<ReplyPort>();
        dispatchArgs(id, reply->port(), args);
        watchStreamCall(reply, sink);
        return readStream<Item>(std::move(sink));
    }

private:
    template<typename Args>
    void dispatchArgs(FunctionId id, WendPort port, const Args &args)
    {
        BridgeWriter writer(bufferFunctions());
        write(writer, args);
        const EngineBuffer buffer = writer.release();
        _library.dispatch(static_cast<std::int32_t>(id), port, buffer.data, buffer.capacity, buffer.length);
    }

    template<typename Item>
    static QCoro::AsyncGenerator<Item> readStream(std::shared_ptr<SinkPort> sink)
    {
        for (;;) {
            channel::ChannelValue message = co_await sink->next();
            std::optional<Item> item = decodeStreamItem<Item>(message);
            if (!item)
                co_return;
            co_yield std::move(*item);
        }
    }

    static void watchStreamCall(std::shared_ptr<ReplyPort> reply, std::shared_ptr<SinkPort> sink);
    void onHandlerMessage(const channel::ChannelValue &message);
    QCoro::Task<void> runRequest(PlatformCallback callback, std::int32_t callId, channel::ChannelValue record);
    void deliverAnswer(std::int32_t callId, BridgeWriter &writer);
    static QString describeFailure(std::exception_ptr error);

    EngineLibrary &_library;
    WendPort _handlerPort = 0;
    QHash<std::int64_t, PlatformCallback> _callbacks;
    std::int64_t _nextObjectHandle = 1;
};

namespace detail {
[[noreturn]] void raiseReply(const channel::ChannelValue &message, BridgeReader &reader, std::uint8_t action,
                             bool hasErrorDecoder);
BridgeReader replyReader(const channel::ChannelValue &message, std::uint8_t &action);
} // namespace detail

template<typename R>
R decodeReply(const channel::ChannelValue &message, bool hasErrorDecoder)
{
    std::uint8_t action = 0;
    BridgeReader reader = detail::replyReader(message, action);
    if (action != WEND_REPLY_SUCCESS)
        detail::raiseReply(message, reader, action, hasErrorDecoder);
    return decodeValue<R>(reader);
}

template<typename T>
std::optional<T> decodeStreamItem(const channel::ChannelValue &message)
{
    std::uint8_t action = 0;
    BridgeReader reader = detail::replyReader(message, action);
    switch (action) {
    case WEND_REPLY_SUCCESS:
        return decodeValue<T>(reader);
    case WEND_REPLY_ERROR:
        throw EngineStreamError(decodeValue<Text>(reader));
    case WEND_REPLY_END_OF_STREAM:
        return std::nullopt;
    default:
        detail::raiseReply(message, reader, action, false);
    }
}

} // namespace wendro::engine
