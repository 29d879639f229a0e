#pragma once

// Turns the reply of one channel call into a value or the application's exception: a host error
// becomes a PlatformException with the host's code, message and details (a map, else empty), a
// method the other side does not implement a MissingPluginException.
#include "channel/method_channel.h"
#include "core/errors.h"

#include <QCoroTask>

namespace wendro::core {

// The channel is held by value: a coroutine must not keep a reference its caller may drop.
inline QCoro::Task<channel::ChannelValue> invokeChannelMethod(channel::MethodChannel channel, QString method,
                                                              channel::ChannelValue arguments = {})
{
    const channel::ChannelReply reply = co_await channel.invoke(method, std::move(arguments));
    if (reply.isSuccess())
        co_return reply.value;
    if (reply.isError())
        throw PlatformException(reply.code, reply.message, reply.details.toMap());
    throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                     .arg(method, channel.name()));
}

} // namespace wendro::core
