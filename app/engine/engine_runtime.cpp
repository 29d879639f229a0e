/*
 * Connects typed calls to the engine's byte messages in both directions. replyReader and
 * raiseReply split a reply into action and payload and turn failing actions into exceptions. The
 * other way, the engine posts to the handler port: onHandlerMessage finds the registered
 * call-back, runRequest decodes the operation and awaits it, and deliverAnswer sends the result
 * under the same call id. The call-back table has no lock; port receivers use it on the UI thread,
 * so registerCallback belongs there too.
 */
#include "engine/engine_runtime.h"
#include "engine/engine_logging.h"

#include "core/error_reporter.h"

namespace wendro::engine {

namespace detail {

BridgeReader replyReader(const channel::ChannelValue &message, std::uint8_t &action)
{
    if (!message.isBytes())
        throw core::FormatException(QStringLiteral("the engine replied with a %1 instead of bytes")
                                        .arg(QLatin1StringView(channel::ChannelValue::typeName(message.type()))));
    BridgeReader reader(message.toBytes());
    // Consumes the first byte, so the returned reader stands at the payload: of a five-byte
    // message, one byte is the action and four are left to decode.
    action = reader.readLittle<std::uint8_t>();
    return reader;
}

// Each case throws, as the [[noreturn]] declaration requires; decodeStreamItem has no return after
// this call. Stream items come here only with a panic or an unknown action, because the error
// action is handled there.
void raiseReply(const channel::ChannelValue &message, BridgeReader &reader, std::uint8_t action, bool hasErrorDecoder)
{
    switch (action) {
    case WEND_REPLY_ERROR:
        if (!hasErrorDecoder)
            throw core::FormatException(
                QStringLiteral("an error message arrived that this call cannot parse: %1")
                    .arg(QString::fromLatin1(message.toBytes().toHex())));
        throw TransferApiException(decodeValue<TransferApiError>(reader));
    case WEND_REPLY_PANIC:
        throw EngineFailure(decodeValue<Text>(reader));
    default:
        throw core::FormatException(QStringLiteral("unsupported reply action %1").arg(action));
    }
}

} // namespace detail

EngineRuntime::EngineRuntime(EngineLibrary &library) : _library(library)
{
    _handlerPort = EnginePortHub::instance().open([this](channel::ChannelValue message) { onHandlerMessage(message); });
}

// The receiver captured this, so the port must close before the runtime goes.
EngineRuntime::~EngineRuntime()
{
    EnginePortHub::instance().close(_handlerPort);
}

// Buffers come from the engine's own exports, because a released buffer is handed to the engine
// and not freed here.
BufferFunctions EngineRuntime::bufferFunctions()
{
    BufferFunctions functions;
    functions.create = _library.function<std::uint8_t *(*)(std::uint32_t)>("engine_buffer_new");
    functions.resize = _library.function<std::uint8_t *(*)(std::uint8_t *, std::uint32_t, std::uint32_t)>("engine_buffer_resize");
    return functions;
}

Callback EngineRuntime::registerCallback(PlatformCallback callback)
{
    const std::int64_t objectHandle = _nextObjectHandle++;
    // Stored before the handle goes to the engine, so that a request can find it. The entry stays
    // until the engine posts a release message.
    _callbacks.insert(objectHandle, std::move(callback));
    void *opaque = _library.opaqueEncode(objectHandle, _handlerPort);
    return Callback{static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(opaque))};
}

void EngineRuntime::watchStreamCall(std::shared_ptr<ReplyPort> reply, std::shared_ptr<SinkPort> sink)
{
    // The stream call's own reply: success means nothing; an error goes to the stream's listener.
    auto watch = [](std::shared_ptr<ReplyPort> reply, std::weak_ptr<SinkPort> sink) -> QCoro::Task<void> {
        // The lambda captures nothing, because the lambda object is gone when the coroutine
        // resumes; its parameters live in the frame. reply is shared to keep the port open, while
        // sink is weak so that an abandoned stream can go.
        channel::ChannelValue message = co_await reply->reply();
        try {
            decodeReply<Unit>(message, true);
        } catch (...) {
            if (auto alive = sink.lock())
                alive->fail(std::current_exception());
        }
    };
    core::runDetached(watch(std::move(reply), sink), QStringLiteral("engine stream call"));
}

void EngineRuntime::onHandlerMessage(const channel::ChannelValue &message)
{
    const auto &items = message.toList();
    if (!message.isList() || items.isEmpty() || !items.at(0).isInt()) {
        core::ErrorReporter::instance().recordError(QStringLiteral("engine call-back"),
                                                    QStringLiteral("unsupported call-back message: %1").arg(message.debugString()),
                                                    true);
        return;
    }
    const std::int64_t kind = items.at(0).toInt();
    if (kind == WEND_CALLBACK_MESSAGE_RELEASE && items.size() == 2 && items.at(1).isInt()) {
        const auto opaque = static_cast<std::intptr_t>(items.at(1).toInt());
        // Decoded first, since the pointer must not be used after opaqueDrop.
        const std::int64_t objectHandle = _library.opaqueDecode(opaque);
        _library.opaqueDrop(opaque);
        _callbacks.remove(objectHandle);
        return;
    }
    if (kind == WEND_CALLBACK_MESSAGE_REQUEST && items.size() == 4 && items.at(1).isInt() && items.at(2).isInt()) {
        const auto opaque = static_cast<std::intptr_t>(items.at(1).toInt());
        const auto callId = static_cast<std::int32_t>(items.at(2).toInt());
        const std::int64_t objectHandle = _library.opaqueDecode(opaque);
        // A copy, so a release during the request does not destroy the running call-back. An
        // unknown handle gives an empty function, which runRequest answers with a failure.
        PlatformCallback callback = _callbacks.value(objectHandle);
        core::runDetached(runRequest(std::move(callback), callId, items.at(3)),
                          QStringLiteral("platform-operation call-back"));
        return;
    }
    // A known kind with the wrong number or type of items ends here as well.
    core::ErrorReporter::instance().recordError(QStringLiteral("engine call-back"),
                                                QStringLiteral("unsupported call-back message kind %1").arg(kind), true);
}

QCoro::Task<void> EngineRuntime::runRequest(PlatformCallback callback, std::int32_t callId, channel::ChannelValue record)
{
    PlatformOperationDto operation;
    try {
        if (!callback)
            throw core::StateError(QStringLiteral("the platform-operation call-back has been released"));
        operation = decodePlatformOperation(record);
    } catch (...) {
        // The engine is never left waiting: it gets the failure, and the failure is reported.
        BridgeWriter writer(bufferFunctions());
        writeCallbackFailure(writer, describeFailure(std::current_exception()));
        deliverAnswer(callId, writer);
        // Rethrown for runDetached to report, unlike a failure of the call-back itself, which only
        // goes to the engine.
        throw;
    }
    std::optional<PlatformOperationResultDto> result;
    QString failure;
    try {
        result = co_await callback(std::move(operation));
    } catch (...) {
        // Only the text is kept; result stays empty, and that selects the failure answer below.
        failure = describeFailure(std::current_exception());
    }
    BridgeWriter writer(bufferFunctions());
    if (result)
        writeCallbackAnswer(writer, *result);
    else
        writeCallbackFailure(writer, failure);
    deliverAnswer(callId, writer);
}

QString EngineRuntime::describeFailure(std::exception_ptr error)
{
    // No stack traces in C++: the second part names where the failure was caught.
    return core::describeException(error) + QStringLiteral("\n\n") + QStringLiteral("at the platform-operation call-back");
}

void EngineRuntime::deliverAnswer(std::int32_t callId, BridgeWriter &writer)
{
    const EngineBuffer buffer = writer.release();
    _library.deliverCallbackOutput(callId, buffer.data, buffer.capacity, buffer.length);
}

} // namespace wendro::engine
