// The receive side's serial worker: order, threads, and what is left when it finishes or goes.
#include "host/receive/receive_queue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace wendro::host {
namespace {

// Pumps this thread's event loop until done() holds or five seconds pass. A timeout is not
// reported, so the caller's own expectations have to catch it.
void spinUntil(const std::function<bool()> &done)
{
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(ReceiveQueueTest, WorkRunsInOrderOnOneWorkerAndItsResultsComeBackInOrder)
{
    ReceiveQueue queue;
    QMutex mutex;
    QList<int> worked;
    QSet<Qt::HANDLE> workThreads;
    QList<int> answered;
    bool answersOnThisThread = true;
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
        // Mixed: some steps take long enough that later ones would overtake them on a pool.
        queue.run<int>(
            [&, i] {
                // Steps 0, 7, 14 and so on up to 49 sleep; the others finish at once.
                if (i % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Guards worked and workThreads, which the test thread reads later under the same
                // mutex. answered needs no lock as long as its callbacks stay on the test thread.
                QMutexLocker lock(&mutex);
                worked.append(i);
                workThreads.insert(QThread::currentThreadId());
                return i * 10;
            },
            [&](int value) {
                // Accumulates with &&, so a single callback on another thread leaves it false for
                // good.
                answersOnThisThread = answersOnThisThread && QThread::currentThread() == qApp->thread();
                // Undoes the i * 10 above: step 7 returns 70 and is recorded as 7, which shows the
                // work's own result reached its callback.
                answered.append(value / 10);
            });
    }
    spinUntil([&] { return answered.size() == kCount; });
    QList<int> expected;
    for (int i = 0; i < kCount; ++i)
        expected.append(i);
    QMutexLocker lock(&mutex);
    EXPECT_EQ(worked, expected);
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(workThreads.size(), 1);
    EXPECT_FALSE(workThreads.contains(QThread::currentThreadId()));
    EXPECT_TRUE(answersOnThisThread);
}

TEST(ReceiveQueueTest, FinishRunsEverythingDueWithoutTheEventLoop)
{
    ReceiveQueue queue;
    std::atomic<bool> worked = false;
    QList<QString> answered;
    queue.post(
        [&] {
            // Keeps the first job busy so that finish() has to wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            worked = true;
        },
        [&] { answered.append(QStringLiteral("slow")); });
    queue.post([] {}, [&] { answered.append(QStringLiteral("after")); });
    // No events are processed before the next two checks, so both callbacks must have run inside
    // this call.
    queue.finish();
    EXPECT_TRUE(worked);
    EXPECT_EQ(answered, (QList<QString>{QStringLiteral("slow"), QStringLiteral("after")}));
    // Nothing runs twice once the posted settle arrives.
    QCoreApplication::processEvents();
    EXPECT_EQ(answered.size(), 2);
}

TEST(ReceiveQueueTest, GoingAwayWaitsForTheWorkAndDropsWhatWouldComeBack)
{
    std::atomic<bool> worked = false;
    // Both flags sit outside the inner block so they outlive the queue and can be checked after
    // its destructor.
    bool answered = false;
    {
        ReceiveQueue queue;
        queue.post(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                worked = true;
            },
            [&] { answered = true; });
    }
    EXPECT_TRUE(worked);
    // Gives a leftover callback its chance to run; otherwise answered could be false merely
    // because no events were processed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
}

TEST(ReceiveQueueTest, RunAndWaitRunsAfterWhatWasQueuedAndThrowsWhatTheWorkThrew)
{
    ReceiveQueue queue;
    std::atomic<int> step = 0;
    queue.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        step = 1;
    });
    // Starts at neither 0 nor 1: -1 afterwards means the work never ran, 0 that it overtook the
    // sleeping job.
    int seen = -1;
    queue.runAndWait([&] { seen = step; });
    EXPECT_EQ(seen, 1);
    EXPECT_THROW(queue.runAndWait([] { throw std::runtime_error("no"); }), std::runtime_error);
    // The worker goes on after a failure.
    queue.runAndWait([&] { step = 2; });
    EXPECT_EQ(step, 2);
}

} // namespace
} // namespace wendro::host
