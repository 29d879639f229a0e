#include "method_channel.h"

#include "one_shot.h"

namespace wendro::channel {

MethodResult::MethodResult(BinaryMessenger::ReplyCallback reply) : _state(std::make_shared<State>())
{
    _state->reply = std::move(reply);
}

void MethodResult::success(ChannelValue value)
{
    reply(ChannelReply::success(std::move(value)));
}

void MethodResult::error(QString code, QString message, ChannelValue details)
{
    reply(ChannelReply::error(std::move(code), std::move(message), std::move(details)));
}

void MethodResult::notImplemented()
{
    reply(ChannelReply::notImplemented());
}

void MethodResult::reply(const ChannelReply &reply)
{
    if (!_state || _state->answered)
        return;
    _state->answered = true;
    if (_state->reply)
        _state->reply(MessageCodec::encodeReply(reply));
}

MethodChannel::MethodChannel(QString name, BinaryMessenger &messenger)
    : _name(std::move(name)), _messenger(&messenger)
{
}

QCoro::Task<ChannelReply> MethodChannel::invoke(QString method, ChannelValue arguments) const
{
    OneShot<QByteArray> reply;
    _messenger->send(_name, MessageCodec::encodeCall({std::move(method), std::move(arguments)}),
                     [reply](QByteArray bytes) mutable { reply.set(std::move(bytes)); });
    const QByteArray bytes = co_await reply;
    co_return MessageCodec::decodeReply(bytes);
}

void MethodChannel::setMethodCallHandler(CallHandler handler) const
{
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    _messenger->setMessageHandler(
        _name, [handler = std::move(handler)](const QByteArray &message, BinaryMessenger::ReplyCallback reply) {
            MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = MessageCodec::decodeCall(message);
            } catch (const CodecError &error) {
                result.error(QStringLiteral("channel_codec_error"), QString::fromUtf8(error.what()));
                return;
            }
            handler(call, result);
        });
}

} // namespace wendro::channel
