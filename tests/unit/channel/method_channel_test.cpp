#include "channel/method_channel.h"

#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace wendro::channel;
using wendro::test::await;
using wendro::test::drainEvents;
using wendro::test::spinUntil;

namespace {

TEST(MethodChannel, ReplyArrivesOnceAndOnlyThroughTheEventLoop)
{
    InProcessMessenger messenger;
    MethodChannel host(QStringLiteral("test/echo"), messenger);
    int handled = 0;
    host.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        ++handled;
        result.success(call.arguments);
        result.success(QStringLiteral("second answer is ignored"));
        result.error(QStringLiteral("x"), QStringLiteral("ignored too"));
    });

    MethodChannel client(QStringLiteral("test/echo"), messenger);
    std::optional<ChannelReply> reply;
    int replies = 0;
    // QStringLiteral inside a coroutine body trips g++ 12, so values are built outside.
    const QString method = QStringLiteral("echo");
    const ChannelValue args = ChannelMap{{QStringLiteral("v"), 42}};
    // The coroutine reads its captures through the closure, so the closure outlives the task.
    auto ask = [&]() -> QCoro::Task<> {
        reply = co_await client.invoke(method, args);
        ++replies;
    };
    auto task = ask();

    // Nothing happens inside invoke itself.
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(reply.has_value());
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    drainEvents();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(replies, 1);
    ASSERT_TRUE(reply->isSuccess());
    EXPECT_EQ(reply->value[QStringLiteral("v")], ChannelValue(42));
}

TEST(MethodChannel, MissingHandlerAnswersNotImplemented)
{
    InProcessMessenger messenger;
    MethodChannel client(QStringLiteral("nobody/home"), messenger);
    const ChannelReply reply = await(client.invoke(QStringLiteral("anything")));
    EXPECT_TRUE(reply.isNotImplemented());
}

TEST(MethodChannel, HandlerMayAnswerLaterWithAnError)
{
    InProcessMessenger messenger;
    MethodChannel host(QStringLiteral("test/late"), messenger);
    std::optional<MethodResult> pending;
    host.setMethodCallHandler([&](const MethodCall &, MethodResult result) { pending = result; });

    MethodChannel client(QStringLiteral("test/late"), messenger);
    std::optional<ChannelReply> reply;
    const QString method = QStringLiteral("pick");
    auto ask = [&]() -> QCoro::Task<> { reply = co_await client.invoke(method); };
    auto task = ask();
    ASSERT_TRUE(spinUntil([&] { return pending.has_value(); }));
    drainEvents();
    EXPECT_FALSE(reply.has_value());

    pending->error(QStringLiteral("file_picker_busy"), QStringLiteral("busy"),
                   ChannelMap{{QStringLiteral("retryable"), false}});
    EXPECT_FALSE(reply.has_value()) << "the answer must wait for the event loop";
    ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(reply->isError());
    EXPECT_EQ(reply->code, QStringLiteral("file_picker_busy"));
    EXPECT_EQ(reply->details[QStringLiteral("retryable")], ChannelValue(false));
}

TEST(MethodChannel, AnUnansweredCallStaysPending)
{
    InProcessMessenger messenger;
    MethodChannel host(QStringLiteral("test/silent"), messenger);
    host.setMethodCallHandler([](const MethodCall &, MethodResult) {});
    MethodChannel client(QStringLiteral("test/silent"), messenger);
    bool done = false;
    const QString method = QStringLiteral("x");
    auto ask = [&]() -> QCoro::Task<> {
        co_await client.invoke(method);
        done = true;
    };
    auto task = ask();
    EXPECT_FALSE(spinUntil([&] { return done; }, 200));
}

TEST(MethodChannel, UndecodableCallIsAnsweredWithACodecError)
{
    InProcessMessenger messenger;
    MethodChannel host(QStringLiteral("test/raw"), messenger);
    bool called = false;
    host.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        called = true;
        result.success();
    });
    std::optional<QByteArray> raw;
    messenger.send(QStringLiteral("test/raw"), QByteArray::fromHex("ff"), [&](QByteArray r) { raw = r; });
    ASSERT_TRUE(spinUntil([&] { return raw.has_value(); }));
    EXPECT_FALSE(called);
    const ChannelReply reply = MessageCodec::decodeReply(*raw);
    ASSERT_TRUE(reply.isError());
    EXPECT_EQ(reply.code, QStringLiteral("channel_codec_error"));
}

} // namespace
