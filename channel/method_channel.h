#pragma once

#include "binary_messenger.h"
#include "channel_value.h"
#include "message_codec.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace wendro::channel {

// The answer side of one call. Copies share one slot: the first answer wins, later ones are
// ignored. A result that is never answered leaves the caller waiting.
class MethodResult {
public:
    MethodResult() = default;
    explicit MethodResult(BinaryMessenger::ReplyCallback reply);

    void success(ChannelValue value = {});
    void error(QString code, QString message, ChannelValue details = {});
    void notImplemented();
    void reply(const ChannelReply &reply);

private:
    struct State {
        BinaryMessenger::ReplyCallback reply;
        bool answered = false;
    };
    std::shared_ptr<State> _state;
};

// A named channel over a messenger: calls a method on the other side, or answers calls.
class MethodChannel {
public:
    using CallHandler = std::function<void(const MethodCall &call, MethodResult result)>;

    MethodChannel(QString name, BinaryMessenger &messenger);

    const QString &name() const { return _name; }

    // Completes with the other side's reply, always from the event loop. Throws CodecError
    // when the reply cannot be decoded.
    QCoro::Task<ChannelReply> invoke(QString method, ChannelValue arguments = {}) const;

    // Calls that cannot be decoded are answered with the error code "channel_codec_error".
    void setMethodCallHandler(CallHandler handler) const;

private:
    QString _name;
    BinaryMessenger *_messenger;
};

} // namespace wendro::channel
