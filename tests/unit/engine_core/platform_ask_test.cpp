// Platform operations asked from a coroutine on the engine's thread, answered by a stand-in
// application behind the runtime's message-posting function.
#include "platform_ask.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <future>

namespace wend {
namespace {

// The answer the stand-in application gives to every request; empty text for success.
std::string gAnswerError;

// Plays the application inside the post call itself: the reply goes to deliverCallbackOutput
// before this function returns, so the asking side must cope with an answer that arrives while its
// request is still being posted. Every path returns true, including those that ignore the message.
bool answerEveryRequest(WendPort, const WendValue *message)
{
    // The shape is checked before items is indexed; anything but an array of four is ignored.
    if (message->type != WEND_VALUE_ARRAY || message->value.as_array.length != 4)
        return true;
    const WendValue *const *items = message->value.as_array.values;
    if (items[0]->value.as_int64 != WEND_CALLBACK_MESSAGE_REQUEST)
        return true;
    // The reply must carry the request's own call id, which is how the runtime finds the call that
    // waits for it.
    const auto callId = static_cast<std::int32_t>(items[2]->value.as_int64);
    WireWriter w;
    // The outcome byte comes first and decides what follows: a result DTO after success, plain
    // text after an error.
    if (gAnswerError.empty()) {
        w.little<std::uint8_t>(WEND_REPLY_SUCCESS);
        PlatformOperationResultDto result;
        result.bytes = {1, 2, 3};
        write(w, result);
    } else {
        w.little<std::uint8_t>(WEND_REPLY_ERROR);
        write(w, gAnswerError);
    }
    Runtime::instance().deliverCallbackOutput(callId, w.bytes.data(), w.bytes.size());
    return true;
}

// Blocks the test's thread until a coroutine on the runtime's io context has its answer. Calling
// it from the thread that runs that context would wait forever.
PlatformAnswer askOnEngineThread(std::intptr_t callback, const std::shared_ptr<const PlatformOperationDto> &operation,
                                 long &ownersAfter)
{
    std::promise<PlatformAnswer> done;
    boost::asio::co_spawn(
        Runtime::instance().io(),
        [&]() -> boost::asio::awaitable<void> {
            PlatformAnswer answer = co_await askPlatform(callback, operation);
            // Counted after the await has finished and before the promise is set, so the caller
            // reads a settled value once get() returns.
            ownersAfter = operation.use_count();
            done.set_value(std::move(answer));
        },
        boost::asio::detached);
    return done.get_future().get();
}

class PlatformAsk : public ::testing::Test {
protected:
    void SetUp() override
    {
        Runtime::instance().setPostMessage(&answerEveryRequest);
        callback = Runtime::instance().registerCallback(7, 1);
    }
    void TearDown() override
    {
        Runtime::instance().dropCallback(callback);
        // The text is global; left set, it would turn the next test's answers into errors.
        gAnswerError.clear();
    }
    std::intptr_t callback = 0;
};

TEST_F(PlatformAsk, TheAnswerArrivesAndTheOperationKeepsItsOwners)
{
    const auto operation = operationOf(PlatformOperationKindDto::identitySign, Bytes{9, 9});
    // All rounds share one operation, so a count that went wrong in one would carry over into the
    // next.
    for (int round = 0; round < 50; ++round) {
        long owners = 0;
        const PlatformAnswer answer = askOnEngineThread(callback, operation, owners);
        ASSERT_TRUE(answer.result);
        EXPECT_EQ(answer.result->bytes, (Bytes{1, 2, 3}));
        EXPECT_TRUE(answer.error.empty());
        // Only the test holds the operation once the answer is in: none released twice.
        ASSERT_EQ(owners, 1) << "round " << round;
    }
    EXPECT_EQ(operation.use_count(), 1);
}

TEST_F(PlatformAsk, AnErrorAnswerAndAnUnknownCallBackComeBackAsErrors)
{
    gAnswerError = "the identity is locked";
    long owners = 0;
    const auto operation = operationOf(PlatformOperationKindDto::identityPublicKey);
    PlatformAnswer answer = askOnEngineThread(callback, operation, owners);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.error, "the identity is locked");

    answer = askOnEngineThread(callback + 1, operation, owners);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.error, "the platform call-back is no longer available");
    EXPECT_EQ(owners, 1);
}

} // namespace
} // namespace wend
