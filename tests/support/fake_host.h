#pragma once

// A fake host on the real channels: records every call and answers each with the reply that
// `answer` gives for it (by default a plain success with null).
#include "channel/method_channel.h"

#include <QList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace wendro::test {

class FakeHostChannel {
public:
    using Answer = std::function<channel::ChannelReply(const channel::MethodCall &)>;

    FakeHostChannel(const QString &name, channel::BinaryMessenger &messenger) : _channel(name, messenger)
    {
        _channel.setMethodCallHandler([this](const channel::MethodCall &call, channel::MethodResult result) {
            calls.append(call);
            result.reply(answer ? answer(call) : channel::ChannelReply::success({}));
        });
    }

    void answerWith(channel::ChannelValue value)
    {
        answer = [value](const channel::MethodCall &) { return channel::ChannelReply::success(value); };
    }

    QList<channel::MethodCall> calls;
    Answer answer;

private:
    channel::MethodChannel _channel;
};

// Runs fn and checks that it throws E whose message() is `message`.
template<typename E, typename Fn>
void expectError(Fn fn, const QString &message, const char *where = "")
{
    try {
        fn();
        ADD_FAILURE() << where << ": no error, expected " << message.toStdString();
    } catch (const E &e) {
        EXPECT_EQ(e.message(), message) << where;
    } catch (const std::exception &e) {
        ADD_FAILURE() << where << ": other error " << e.what();
    }
}

} // namespace wendro::test
