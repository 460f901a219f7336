/*
 * Exercises the task queue through posting order, delayed tasks and their tags, shutdown, and the
 * fatal checks on misuse. Most tests build a QueueFixture, post inside apiCall or under an
 * ActiveTaskQueueLock, and then run passes with pump or pumpUntil; posted work waits for a pass
 * unless its tag expedites it. The fixture's owner counts pass requests and shutdown completions,
 * which the tests read to see what the queue reported.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::QueueFixture;

TEST(TaskQueue, TasksFromAnotherThreadRunInPostingOrderWithOneNotification) {
    QueueFixture fx;
    std::vector<int> ran;
    std::thread poster([&]() {
        // postTask takes no queue argument; this lock names the queue. The thread opens no
        // APIThreadScope, as posting does not need one.
        ActiveTaskQueueLock lock(fx.queue);
        for(int i = 0; i < 3; ++i) {
            postTask([&ran, i]() { ran.push_back(i); });
        }
    });
    poster.join();
    // The poster has been joined, so all three posts are done; together they must have asked for
    // one pass, not one each.
    EXPECT_EQ(fx.owner->runRequests, 1);
    fx.pump();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(TaskQueue, DelayedTasksRunInDeadlineOrderAfterImmediateOnes) {
    QueueFixture fx;
    std::vector<std::string> ran;
    // Both tags are held until the end, since dropping a tag cancels its task.
    std::shared_ptr<DelayedTaskTag> late, early;
    fx.apiCall([&]() {
        late = postDelayedTask(60ms, [&]() { ran.push_back("late"); });
        early = postDelayedTask(20ms, [&]() { ran.push_back("early"); });
    });
    // The sleep passes both deadlines, so one pass finds all three tasks ready and the queue alone
    // decides the order: the immediate task first although posted last, then 20 ms before 60 ms.
    std::this_thread::sleep_for(80ms);
    fx.apiCall([&]() { postTask([&]() { ran.push_back("now"); }); });
    fx.pump();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(TaskQueue, DelayedTaskWaitsForItsDeadlineAndTimerAsksForAPass) {
    QueueFixture fx;
    bool ran = false;
    std::shared_ptr<DelayedTaskTag> tag;
    // Read before posting, so the deadline is no earlier than this time plus 50 ms. If less than
    // 50 ms have gone by after the pump, the task cannot have been due during it.
    auto posted = std::chrono::steady_clock::now();
    fx.apiCall([&]() { tag = postDelayedTask(50ms, [&]() { ran = true; }); });
    // On a loaded machine the deadline may pass before the first pump, which then runs the task.
    int requestsBefore = fx.owner->runRequests;
    fx.pump();
    if(std::chrono::steady_clock::now() - posted < 50ms) {
        EXPECT_FALSE(ran) << "ran before its deadline";
    }
    if(!ran) {
        // No pass runs while waiting, so only the timer can ask for the next one.
        auto end = std::chrono::steady_clock::now() + 20s;
        while(fx.owner->runRequests == requestsBefore && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GT(fx.owner->runRequests, requestsBefore);
        fx.pump();
    }
    EXPECT_TRUE(ran);
}

TEST(TaskQueue, ZeroDelayTaskPostedDuringPassRunsInALaterPass) {
    QueueFixture fx;
    int runs = 0;
    std::shared_ptr<DelayedTaskTag> tag;
    fx.apiCall([&]() {
        // The inner task is due at once but posted from within a pass; if that same pass picked it
        // up, runs would already be 1 after the first pump.
        postTask([&]() { tag = postDelayedTask(0ns, [&]() { ++runs; }); });
    });
    fx.pump();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(fx.pumpUntil([&]() { return runs == 1; }));
}

TEST(TaskQueue, DroppingTheTagCancelsTheTask) {
    QueueFixture fx;
    bool ran = false;
    std::shared_ptr<DelayedTaskTag> tag;
    fx.apiCall([&]() { tag = postDelayedTask(10ms, [&]() { ran = true; }); });
    tag.reset();
    std::this_thread::sleep_for(30ms);
    fx.pump();
    EXPECT_FALSE(ran);
}

TEST(TaskQueue, ExpediteRunsAtOnceAndOnlyOnce) {
    QueueFixture fx;
    int runs = 0;
    fx.apiCall([&]() {
        // The delay is far longer than the test, so a count of 1 can come only from expedite. The
        // second call finds the task already run and must do nothing.
        std::shared_ptr<DelayedTaskTag> tag = postDelayedTask(10s, [&]() { ++runs; });
        tag->expedite();
        EXPECT_EQ(runs, 1);
        tag->expedite();
        EXPECT_EQ(runs, 1);
    });
}

TEST(TaskQueue, ShutdownWithoutWorkCompletesInNextPass) {
    LogCapture log;
    QueueFixture fx;
    fx.shutdown();
    EXPECT_TRUE(log.contains("Shutting down task queue"));
    fx.pump();
    EXPECT_EQ(fx.owner->shutdownCompletions, 1);
    EXPECT_TRUE(log.contains("Task queue shutdown complete"));
}

TEST(TaskQueue, ShutdownWaitsForQueuedDelayedTask) {
    QueueFixture fx;
    bool ran = false;
    std::shared_ptr<DelayedTaskTag> tag;
    fx.apiCall([&]() {
        tag = postDelayedTask(150ms, [&]() { ran = true; });
    });
    fx.shutdown();
    fx.pump();
    // The delayed task still has its tag and has not run, so the pass just made must not complete
    // the shutdown.
    EXPECT_EQ(fx.owner->shutdownCompletions, 0);
    EXPECT_TRUE(fx.pumpUntil([&]() { return fx.owner->shutdownCompletions == 1; }));
    EXPECT_TRUE(ran);
}

TEST(TaskQueue, PostingWorksAfterHandlerIsGone) {
    APIThreadScope apiThread;
    std::shared_ptr<test::QueueOwner> owner = std::make_shared<test::QueueOwner>();
    std::shared_ptr<TaskQueue> queue = std::make_shared<TaskQueue>(owner);
    queue->afterConstruct_(queue);
    // A fixture would keep the handler alive through its owner member, so this test builds the
    // queue by hand and gives up its reference before posting.
    owner.reset();
    ActiveTaskQueueLock activeLock(queue);
    bool ran = false;
    postTask([&]() { ran = true; });
    queue->runTasks();
    EXPECT_TRUE(ran);
    queue->shutdown();
    // With no work left, the shutdown completes in the next pass, so this pass comes before the
    // queue is destroyed.
    queue->runTasks();
}

TEST(TaskQueue, TryPostTaskDropsTaskAfterShutdownCompleted) {
    QueueFixture fx;
    fx.finish();
    ActiveTaskQueueLock lock(fx.queue);
    EXPECT_FALSE(tryPostTask([]() {}));
}

using TaskQueueDeathTest = ::testing::Test;

TEST(TaskQueueDeathTest, MisuseIsFatalWithItsText) {
    // The threadsafe style runs the test program anew for each death statement instead of
    // continuing from a fork, which matters when the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(postTask([]() {}), "Requirement 'activeTaskQueue' failed");
    EXPECT_DEATH({
        QueueFixture fx;
        fx.finish();
        ActiveTaskQueueLock lock(fx.queue);
        postTask([]() {});
    }, "Requirement 'activeTaskQueue->state_ != TaskQueue::ShutdownComplete' failed");
    EXPECT_DEATH({
        QueueFixture fx;
        ActiveTaskQueueLock outer(fx.queue);
        ActiveTaskQueueLock inner(fx.queue);
    }, "Requirement '!activeTaskQueue' failed");
    // The task calls runTasks from inside the pass that runs it. The API thread and the active
    // queue are both in place there, so the check on nested passes is the one that fails.
    EXPECT_DEATH({
        QueueFixture fx;
        fx.apiCall([&]() { postTask([&]() { fx.queue->runTasks(); }); });
        fx.pump();
    }, "Requirement '!runningTasks_' failed");
    EXPECT_DEATH({
        QueueFixture fx;
        fx.queue->runTasks();
    }, "REQUIRE_API_THREAD failed");
}

}
}
