// The queue between a transfer's threads wakes a waiting thread for a batch, but never holds an
// item back for good: an urgent item, a full batch or the queue's end wakes a consumer that waits
// for a batch, a consumer in pop wakes for the first item, and a producer waiting on a full queue
// goes on once room for a batch is free. Items keep their order throughout.
#include "transfer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace wend {
namespace {

using namespace std::chrono_literals;

// Longer than any test may take: a wait that ends only by its timeout fails the test.
constexpr auto kForever = std::chrono::milliseconds(std::chrono::hours(1));
constexpr auto kTestBound = 20s;

struct WakeCase {
    std::string name;
    int plainItems;    // non-urgent items pushed while the consumer waits for a batch
    bool urgentAfter;  // then one urgent item
    bool finishAfter;  // then the queue's end
};

class BatchedWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(BatchedWake, WakesTheConsumerWaitingForABatch)
{
    const WakeCase &c = GetParam();
    BoundedQueue<int> queue(8, 4);
    auto ready = std::async(std::launch::async, [&] { return queue.waitReady(kForever); });
    for (int i = 0; i < c.plainItems; ++i)
        ASSERT_TRUE(queue.push(i));
    if (c.urgentAfter)
        ASSERT_TRUE(queue.push(100, true));
    if (c.finishAfter)
        queue.finish();
    ASSERT_EQ(ready.wait_for(kTestBound), std::future_status::ready);
    EXPECT_TRUE(ready.get());
    // Nothing was lost or reordered, and an ended queue still gives what it holds.
    std::vector<int> popped;
    const int expected = c.plainItems + (c.urgentAfter ? 1 : 0);
    for (int i = 0; i < expected; ++i) {
        const std::optional<int> item = queue.pop();
        ASSERT_TRUE(item);
        popped.push_back(*item);
    }
    for (int i = 0; i < c.plainItems; ++i)
        EXPECT_EQ(popped[i], i);
    if (c.urgentAfter)
        EXPECT_EQ(popped.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedWake,
                         ::testing::Values(WakeCase{"AFullBatch", 4, false, false}, WakeCase{"AnUrgentItemAlone", 0, true, false},
                                           WakeCase{"AnUrgentItemAfterAFewPlainOnes", 2, true, false},
                                           WakeCase{"TheQueuesEnd", 0, false, true},
                                           WakeCase{"TheQueuesEndAfterAFewPlainOnes", 3, false, true}),
                         [](const auto &info) { return info.param.name; });

TEST(BoundedQueue, NeverHoldsAnItemBackForGood)
{
    BoundedQueue<int> queue(8, 4);
    // Queued items are ready at once, however many.
    ASSERT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.waitReady(kForever));
    EXPECT_EQ(queue.pop(), 1);
    // A consumer waiting for a batch gets what came once its moment is up; nothing came is false.
    EXPECT_FALSE(queue.waitReady(1ms));
    ASSERT_TRUE(queue.push(2));
    EXPECT_TRUE(queue.waitReady(1ms));
    EXPECT_EQ(queue.pop(), 2);
    // pop wakes for the first item, for a consumer that must not wait for more.
    auto popped = std::async(std::launch::async, [&] { return queue.pop(); });
    ASSERT_TRUE(queue.push(3));
    ASSERT_EQ(popped.wait_for(kTestBound), std::future_status::ready);
    EXPECT_EQ(popped.get(), 3);
}

TEST(BoundedQueue, AFullQueuesProducerGoesOnOnceABatchIsTaken)
{
    BoundedQueue<int> queue(8, 4);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(queue.push(i));
    auto pushed = std::async(std::launch::async, [&] { return queue.push(8); });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(queue.pop(), i);
    ASSERT_EQ(pushed.wait_for(kTestBound), std::future_status::ready);
    EXPECT_TRUE(pushed.get());
    for (int i = 4; i <= 8; ++i)
        EXPECT_EQ(queue.pop(), i);
    // An aborted queue frees a waiting producer too, and refuses it.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(queue.push(i));
    auto refused = std::async(std::launch::async, [&] { return queue.push(9); });
    queue.abort();
    ASSERT_EQ(refused.wait_for(kTestBound), std::future_status::ready);
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(queue.pop(), std::nullopt);
}

} // namespace
} // namespace wend
